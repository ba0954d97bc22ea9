// Stands in, on a real session bus, for a desktop's screen saver that cannot
// run here because it needs the whole desktop (GNOME Shell, KDE, XFCE): owns
// NAME and answers GetActive on the object path and interface that go with
// it, as those savers do.
//   saver_standin NAME active|idle|error
// "error" answers every call with org.freedesktop.DBus.Error.Failed.
// Prints "ready" once it owns the name, then serves until it is ended.
#include <stdio.h>
#include <string.h>
#include <systemd/sd-bus.h>

#include <string>

static const char *mode;

static int get_active(sd_bus_message *m, void *, sd_bus_error *)
{
	if (!strcmp(mode, "error"))
		return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.Failed", "stand-in says no");
	return sd_bus_reply_method_return(m, "b", !strcmp(mode, "active"));
}

static const sd_bus_vtable vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_METHOD("GetActive", "", "b", get_active, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_VTABLE_END,
};

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: saver_standin NAME active|idle|error\n");
		return 64;
	}
	const char *name = argv[1];
	mode = argv[2];
	std::string path = "/" + std::string(name);
	for (char &c : path)
		c = c == '.' ? '/' : c;

	sd_bus *bus;
	int r = sd_bus_open_user(&bus);
	if (r >= 0)
		r = sd_bus_add_object_vtable(bus, nullptr, path.c_str(), name, vtable, nullptr);
	if (r >= 0)
		r = sd_bus_request_name(bus, name, 0);
	if (r < 0) {
		fprintf(stderr, "saver_standin: %s: %s\n", name, strerror(-r));
		return 1;
	}
	puts("ready");
	fflush(stdout);
	for (;;) {
		r = sd_bus_process(bus, nullptr);
		if (r < 0)
			return 1;
		if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0)
			return 1;
	}
}
