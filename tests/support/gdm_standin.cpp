// Stands in, on a private system bus, for GDM, which cannot run here. GNOME
// Shell builds its lock screen (and so owns org.gnome.Shell.ScreenShield)
// only when org.gnome.DisplayManager answers the property Version of
// org.gnome.DisplayManager.Manager at /org/gnome/DisplayManager/Manager with
// 3.5.91 or later; once started it calls RegisterSession, which does nothing
// here.
//   gdm_standin [VERSION]        VERSION is 43.0 unless given
// Prints "ready" once it owns the name, then serves until it is ended.
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include "standin.hpp"

static const char *version = "43.0";

static int get_version(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply,
                       void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "s", version);
}

static int register_session(sd_bus_message *m, void *, sd_bus_error *)
{
	return sd_bus_reply_method_return(m, "");
}

static const sd_bus_vtable manager_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_PROPERTY("Version", "s", get_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_METHOD("RegisterSession", "a{sv}", "", register_session, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_VTABLE_END,
};

int main(int argc, char **argv)
{
	if (argc > 2) {
		fprintf(stderr, "usage: gdm_standin [VERSION]\n");
		return 64;
	}
	if (argc == 2)
		version = argv[1];
	sd_bus *bus;
	int r = sd_bus_open_system(&bus);
	if (r >= 0)
		r = sd_bus_add_object_vtable(bus, nullptr, "/org/gnome/DisplayManager/Manager",
		                             "org.gnome.DisplayManager.Manager", manager_vtable, nullptr);
	if (r >= 0)
		r = own_and_serve(bus, "org.gnome.DisplayManager");
	fprintf(stderr, "gdm_standin: %s\n", strerror(-r));
	return 1;
}
