// The buses, through sd-bus from libsystemd, which is loaded only when there
// is a bus to ask: with the six libraries it needs, it takes longer to load
// than the whole X query does. On the session bus: the desktops' savers, and
// the user's service manager for where the session is. logind, on the
// system bus, has a file of its own (linux_logind.cpp).
//
// Every call carries NO_AUTO_START: a saver that the bus could activate
// must not be started by a program that only asks, nor logind by one that
// asks a system bus without it.
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include "linux_sources.hpp"

sd_bus_calls sd;
sd_bus *session_bus, *system_bus;

// What the sources on each bus answer while it cannot be asked: not there,
// or there and unable to answer when libsystemd or the connection could not
// be had for want of descriptors or memory.
int session_unasked = ABSENT, system_unasked = ABSENT;

// The owner of the file at `path` if it is one of type `type` (S_IFSOCK,
// S_IFDIR), else -1.
static long owner_of(const char *path, mode_t type)
{
	struct stat st;
	return !stat(path, &st) && (st.st_mode & S_IFMT) == type ? (long)st.st_uid : -1;
}

// Whether there is a session bus to ask: the one DBUS_SESSION_BUS_ADDRESS
// names, else the socket bus in $XDG_RUNTIME_DIR, the two places where
// sd_bus_open_user looks (it never launches one). A job that cron started
// has neither variable: its bus is then the one in /run/user/<uid>, when
// that is the caller's own folder, and XDG_RUNTIME_DIR is set to that
// folder for sd_bus_open_user and the compositor's socket (and stays so
// when the folder holds no bus). Runs before any thread starts, as setenv
// must.
int find_session_bus()
{
	char bus[PATH_MAX];
	uid_t uid = getuid();
	if (getenv("DBUS_SESSION_BUS_ADDRESS"))
		return 1;
	if (!getenv("XDG_RUNTIME_DIR")) {
		snprintf(bus, sizeof bus, "/run/user/%u", (unsigned)uid);
		if (owner_of(bus, S_IFDIR) != uid || setenv("XDG_RUNTIME_DIR", bus, 0))
			return 0;
	}
	snprintf(bus, sizeof bus, "%s/bus", getenv("XDG_RUNTIME_DIR"));
	return owner_of(bus, S_IFSOCK) >= 0;
}

// Whether there is a system bus to ask: the one DBUS_SYSTEM_BUS_ADDRESS
// names, else the standard socket, where sd_bus_open_system looks.
int system_bus_there()
{
	return getenv("DBUS_SYSTEM_BUS_ADDRESS") || owner_of("/run/dbus/system_bus_socket", S_IFSOCK) >= 0;
}

// The answer of the sources on a bus that could not be connected, as
// sd_bus_open_* returned `r`.
static int unconnected(int r) { return out_of_resources(-r) ? FAILED : ABSENT; }

// Loads libsystemd and connects to the system bus, and to the session bus
// if `session` says there is one (`system`, the same for the system bus);
// both connect at once, neither waits for the other.
void open_buses(int session, int system)
{
	int r, loaded = load("libsystemd.so.0", RTLD_NOW, &sd, SD_BUS_CALLS(NAME));
	if (loaded < 0) {
		session_unasked = session ? FAILED : ABSENT;
		system_unasked = system ? FAILED : ABSENT;
	}
	if (loaded <= 0)
		return;
	if (session && (r = sd.open_user(&session_bus)) < 0) {
		session_bus = NULL;
		session_unasked = unconnected(r);
	}
	if ((r = sd.open_system(&system_bus)) < 0) {
		system_bus = NULL;
		system_unasked = unconnected(r);
	}
}

// Calls `method` with up to two string arguments, with NO_AUTO_START;
// `callback` gets the reply or the error in its place.
int call(sd_bus *bus, const char *dest, const char *path, const char *interface, const char *method,
         sd_bus_message_handler_t callback, void *userdata, const char *arg1, const char *arg2)
{
	sd_bus_message *m = NULL;
	int r = sd.message_new_method_call(bus, &m, dest, path, interface, method);
	if (r >= 0 && arg1)
		r = sd.message_append_basic(m, 's', arg1);
	if (r >= 0 && arg2)
		r = sd.message_append_basic(m, 's', arg2);
	if (r >= 0)
		r = sd.message_set_auto_start(m, 0);
	if (r >= 0)
		r = sd.call_async(bus, NULL, m, callback, userdata, 0);
	sd.message_unref(m);  // which takes NULL
	return r;
}

// Handles what each bus has for us, and sets its place in `fds` to what it
// waits for. A connection that broke is no longer listened to: what it
// still owed stays out until time is up.
void process_buses(struct pollfd fds[2])
{
	sd_bus **buses[2] = {&session_bus, &system_bus};
	for (int i = 0; i < 2; i++) {
		sd_bus *&bus = *buses[i];
		int r = 0;
		while (bus && (r = sd.process(bus, NULL)) > 0)
			;
		if (r < 0)
			bus = NULL;
		fds[i] = {-1, 0, 0};
		if (bus)
			fds[i] = {sd.get_fd(bus), (short)sd.get_events(bus), 0};
	}
}

// Each saver's name, object, interface and method, whose reply is a
// boolean: true while the saver or lock screen is up.
// GNOME Shell's own name comes beside org.gnome.ScreenSaver, which is only
// a forwarder that the bus starts on request, and so is often not there.
// UKUI's saver has no GetActive; its GetLockState tells the same.
static const struct {
	const char *dest, *path, *interface, *method;
} savers[] = {
	{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "GetActive"},
	{"org.gnome.Shell.ScreenShield", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive"},
	{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive"},
	{"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver", "GetActive"},
	{"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver", "GetActive"},
	{"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", "org.xfce.ScreenSaver", "GetActive"},
	{"org.ukui.ScreenSaver", "/", "org.ukui.ScreenSaver", "GetLockState"},
};
static_assert(sizeof savers / sizeof savers[0] == n_savers, "one answer for each saver");

// The errors of a name that has no owner (also as a forwarder relays it)
// and of owners that do not offer GetActive: idle inhibitors that own
// org.freedesktop.ScreenSaver for its Inhibit alone (GNOME's and Cinnamon's
// settings daemons, xscreensaver's systemd helper and others).
static const char *const not_offered[] = {
	"org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.ServiceUnknown",
	"org.freedesktop.DBus.Error.UnknownMethod", "org.freedesktop.DBus.Error.UnknownInterface",
	"org.freedesktop.DBus.Error.UnknownObject", "org.freedesktop.DBus.Error.NotSupported",
};

// A saver's reply, or the error in its place.
static int on_get_active(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	int *answer = (int *)userdata, active;
	const sd_bus_error *error = sd.message_get_error(m);
	if (error) {
		*answer = FAILED;
		for (const char *name : not_offered)
			if (!strcmp(error->name, name))
				*answer = ABSENT;
	} else
		*answer = sd.message_read(m, "b", &active) > 0 ? (active ? RUNNING : IDLE) : FAILED;
	return 0;
}

// Asks every saver on the session bus, each answer to its place in
// `answers`; without a bus, none is there.
void ask_savers(int answers[n_savers])
{
	for (int i = 0; i < n_savers; i++) {
		int *answer = &answers[i];
		if (!session_bus)
			*answer = session_unasked;
		else if (call(session_bus, savers[i].dest, savers[i].path, savers[i].interface, savers[i].method,
		              on_get_active, answer) < 0)
			*answer = FAILED;
	}
}

// The variables that tell where the session is, which a session hands to
// the user's service manager for the services it starts.
static const char *const session_vars[] = {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"};

// The manager's Environment, NAME=VALUE strings, or the error in its place
// (no manager, no reply in time, no such property): the session's variables
// that we do not have ourselves are taken from it. Runs on the main thread
// before the display's sources start, as setenv must: an answer that comes
// after the wait was given up is ignored.
static int on_environment(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	int *done = (int *)userdata;
	if (*done)
		return 0;
	*done = 1;
	char **env = NULL;
	if (sd.message_get_error(m) || sd.message_enter_container(m, 'v', "as") <= 0 ||
	    sd.message_read_strv(m, &env) < 0)
		return 0;
	for (char **e = env; e && *e; e++)
		for (const char *var : session_vars) {
			size_t n = strlen(var);
			if (!strncmp(*e, var, n) && (*e)[n] == '=')
				setenv(var, *e + n + 1, 0);
		}
	return 0;
}

// Asks the user's service manager (systemd --user) for its Environment,
// where GNOME, KDE and Debian's Xsession with dbus-x11 put DISPLAY,
// XAUTHORITY and WAYLAND_DISPLAY for a job that cron starts without them.
// `done` is set once the answer is in. Negative if it cannot be asked.
int ask_manager_environment(int *done)
{
	if (!session_bus)
		return -1;
	return call(session_bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
	            "org.freedesktop.DBus.Properties", "Get", on_environment, done,
	            "org.freedesktop.systemd1.Manager", "Environment");
}
