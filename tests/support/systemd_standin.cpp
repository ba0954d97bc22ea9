// Stands in, on a real session bus, for the user's systemd service manager,
// which cannot run on a machine that was not booted with systemd: owns
// org.freedesktop.systemd1 and serves the Manager's Environment property,
// the variables that a session handed to it for the services it starts.
//   systemd_standin [NAME=VALUE...]        Environment holds these strings
//   systemd_standin --error ERROR.NAME     reading Environment fails so
//   systemd_standin --no-environment       the Manager has no Environment
// Prints "ready" once it owns the name, then serves until it is ended.
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "standin.hpp"

static char **environment;
static const char *error;

static int get_environment(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
                           void *, sd_bus_error *ret_error)
{
	if (error)
		return sd_bus_error_set(ret_error, error, "stand-in says no");
	return sd_bus_message_append_strv(reply, environment);
}

static int get_version(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
                       void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "s", "stand-in");
}

static const sd_bus_vtable manager_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_PROPERTY("Version", "s", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Environment", "as", get_environment, 0, 0),
	SD_BUS_VTABLE_END,
};

static const sd_bus_vtable manager_without_environment_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_PROPERTY("Version", "s", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_VTABLE_END,
};

int main(int argc, char **argv)
{
	const sd_bus_vtable *vtable = manager_vtable;
	environment = argv + 1;
	if (argc == 3 && !strcmp(argv[1], "--error"))
		error = argv[2];
	else if (argc == 2 && !strcmp(argv[1], "--no-environment"))
		vtable = manager_without_environment_vtable;
	else
		for (int i = 1; i < argc; i++)
			if (!strchr(argv[i], '=')) {
				fprintf(stderr, "usage: systemd_standin [NAME=VALUE...] | --error ERROR.NAME | "
				                "--no-environment\n");
				return 64;
			}

	sd_bus *bus;
	int r = sd_bus_open_user(&bus);
	if (r >= 0)
		r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1",
		                             "org.freedesktop.systemd1.Manager", vtable, nullptr);
	if (r >= 0)
		r = own_and_serve(bus, "org.freedesktop.systemd1");
	fprintf(stderr, "systemd_standin: %s\n", strerror(-r));
	return 1;
}
