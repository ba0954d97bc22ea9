// Stands in, on a real session bus, for a screen saver or another owner of a
// saver's name that cannot run here, or whose answer a test must choose:
// owns NAME and serves the object PATH (by default NAME with its dots as
// slashes) with the interface INTERFACE (by default NAME).
//   saver_standin NAME MODE [PATH [INTERFACE]]
// MODE is what GetActive answers:
//   active, idle     true or false
//   error            the error org.freedesktop.DBus.Error.Failed
//   ERROR.NAME       that error, as owners that do not offer GetActive say
//   inhibit-only     no GetActive at all: only Inhibit and UnInhibit, as
//                    idle inhibitors that own org.freedesktop.ScreenSaver
//                    offer; the bus library answers GetActive itself
// Prints "ready" once it owns the name, then serves until it is ended.
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include <string>

#include "standin.hpp"

static const char *mode;

static int get_active(sd_bus_message *m, void *, sd_bus_error *)
{
	if (!strcmp(mode, "active") || !strcmp(mode, "idle"))
		return sd_bus_reply_method_return(m, "b", !strcmp(mode, "active"));
	const char *error = strcmp(mode, "error") ? mode : "org.freedesktop.DBus.Error.Failed";
	return sd_bus_reply_method_errorf(m, error, "stand-in says no");
}

static int inhibit(sd_bus_message *m, void *, sd_bus_error *)
{
	return sd_bus_reply_method_return(m, "u", 1u);
}

static int uninhibit(sd_bus_message *m, void *, sd_bus_error *)
{
	return sd_bus_reply_method_return(m, "");
}

static const sd_bus_vtable saver_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_METHOD("GetActive", "", "b", get_active, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_VTABLE_END,
};

static const sd_bus_vtable inhibitor_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_METHOD("Inhibit", "ss", "u", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_METHOD("UnInhibit", "u", "", uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_VTABLE_END,
};

int main(int argc, char **argv)
{
	if (argc < 3 || argc > 5) {
		fprintf(stderr, "usage: saver_standin NAME active|idle|error|ERROR.NAME|inhibit-only "
		                "[PATH [INTERFACE]]\n");
		return 64;
	}
	const char *name = argv[1];
	mode = argv[2];
	std::string path = argc > 3 ? argv[3] : "/" + std::string(name);
	for (char &c : path)
		c = c == '.' ? '/' : c;
	const char *interface = argc > 4 ? argv[4] : name;
	const sd_bus_vtable *vtable = strcmp(mode, "inhibit-only") ? saver_vtable : inhibitor_vtable;

	sd_bus *bus;
	int r = sd_bus_open_user(&bus);
	if (r >= 0)
		r = sd_bus_add_object_vtable(bus, nullptr, path.c_str(), interface, vtable, nullptr);
	if (r >= 0)
		r = own_and_serve(bus, name);
	fprintf(stderr, "saver_standin: %s: %s\n", name, strerror(-r));
	return 1;
}
