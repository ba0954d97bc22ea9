// Stands in, on a private system bus, for systemd-logind, which cannot run
// here (it needs to be PID 1's systemd's own service, with seats and real
// sessions). It offers what screen lockers and their helpers ask of logind,
// and what lullprobe asks:
//   logind_standin [--no-display | --no-user]
// connects to the bus named by DBUS_SYSTEM_BUS_ADDRESS, owns
// org.freedesktop.login1, prints "ready" once it owns it, then serves:
//   /org/freedesktop/login1              org.freedesktop.login1.Manager
//     GetSession(s) -> o, GetSessionByPID(u) -> o: always the one session
//     GetUser(u) -> o: the user object of our own uid; any other uid, or
//       every uid with --no-user, is answered with logind's NoSuchUser
//     Inhibit(ssss) -> h: one end of a pipe whose other end it keeps
//     signal PrepareForSleep(b)
//   /org/freedesktop/login1/user/_<uid>  org.freedesktop.login1.User
//     properties UID, Name, Display: the session below (with --no-display,
//     ("", "/"), as logind gives for a user without a graphical session);
//     only for our own uid, and with --no-user for none: logind serves the
//     users that are logged in, and the object of any other is unknown
//   /org/freedesktop/login1/session/_31  org.freedesktop.login1.Session
//     (id "1") signals Lock and Unlock; SetLockedHint(b); properties Id,
//     Name, User, Active, LockedHint, Type, Class, State, Remote, Seat, ...
// It reads commands from stdin, one a line, and answers nothing:
//   lock, unlock       emit Lock or Unlock on the session
//   sleep, wake        emit PrepareForSleep(true) or PrepareForSleep(false)
// Every call it gets is written to stderr ("call Inhibit sleep ..."), so a
// test's log shows what its clients asked for.
// To add a method or signal: a line in a vtable below, and a function for a
// method; add a command to `command` for a signal a test must trigger.
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

static const char *const manager_path = "/org/freedesktop/login1";
static const char *const manager_iface = "org.freedesktop.login1.Manager";
static const char *const session_path = "/org/freedesktop/login1/session/_31";
static const char *const session_iface = "org.freedesktop.login1.Session";

static sd_bus *bus;
static int locked_hint, no_display, no_user;
static char user_path[64];

static void note(sd_bus_message *m)
{
	fprintf(stderr, "call %s.%s from %s\n", sd_bus_message_get_interface(m),
	        sd_bus_message_get_member(m), sd_bus_message_get_sender(m));
}

static int get_session(sd_bus_message *m, void *, sd_bus_error *)
{
	note(m);
	return sd_bus_reply_method_return(m, "o", session_path);
}

// The caller holds one end of a pipe; logind would watch the other for the
// end of the inhibition. Here the kept ends just stay open.
static int inhibit(sd_bus_message *m, void *, sd_bus_error *)
{
	const char *what, *who, *why, *mode;
	int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
	if (r < 0)
		return r;
	fprintf(stderr, "call Inhibit what=%s who=%s why=%s mode=%s from %s\n", what, who, why, mode,
	        sd_bus_message_get_sender(m));
	int fds[2];
	if (pipe(fds) < 0)
		return -errno;
	r = sd_bus_reply_method_return(m, "h", fds[1]);   // the bus library sends a copy
	close(fds[1]);
	return r;
}

static int set_locked_hint(sd_bus_message *m, void *, sd_bus_error *)
{
	note(m);
	int r = sd_bus_message_read(m, "b", &locked_hint);
	if (r < 0)
		return r;
	sd_bus_emit_properties_changed(bus, session_path, session_iface, "LockedHint", nullptr);
	return sd_bus_reply_method_return(m, "");
}

static int locked_hint_property(sd_bus *, const char *, const char *, const char *,
                                sd_bus_message *reply, void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "b", locked_hint);
}

static int get_user(sd_bus_message *m, void *, sd_bus_error *error)
{
	note(m);
	uint32_t uid;
	int r = sd_bus_message_read(m, "u", &uid);
	if (r < 0)
		return r;
	if (no_user || uid != getuid())
		return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchUser", "User ID %u is not logged in", uid);
	return sd_bus_reply_method_return(m, "o", user_path);
}

static int display_property(sd_bus *, const char *, const char *, const char *,
                            sd_bus_message *reply, void *, sd_bus_error *)
{
	return no_display ? sd_bus_message_append(reply, "(so)", "", "/")
	                  : sd_bus_message_append(reply, "(so)", "1", session_path);
}

static int uid_property(sd_bus *, const char *, const char *, const char *,
                        sd_bus_message *reply, void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "u", (unsigned)getuid());
}

static int user_property(sd_bus *, const char *, const char *, const char *,
                         sd_bus_message *reply, void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "(uo)", (unsigned)getuid(), user_path);
}

static int seat_property(sd_bus *, const char *, const char *, const char *,
                         sd_bus_message *reply, void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "(so)", "seat0", "/org/freedesktop/login1/seat/seat0");
}

// What the session's fixed properties say.
struct SessionData {
	const char *id, *type, *klass, *state;
	int active, remote;
};

static const SessionData session_data = {"1", "x11", "user", "active", 1, 0};

static const char *user_name()
{
	struct passwd *pw = getpwuid(getuid());
	return pw ? pw->pw_name : "root";
}

static int string_property(sd_bus *, const char *, const char *, const char *property,
                           sd_bus_message *reply, void *, sd_bus_error *)
{
	const char *value = !strcmp(property, "Id") ? session_data.id
	                  : !strcmp(property, "Name") ? user_name()
	                  : !strcmp(property, "Type") ? session_data.type
	                  : !strcmp(property, "Class") ? session_data.klass : session_data.state;
	return sd_bus_message_append(reply, "s", value);
}

static int bool_property(sd_bus *, const char *, const char *, const char *property,
                         sd_bus_message *reply, void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "b", !strcmp(property, "Active") ? session_data.active
	                                                                     : session_data.remote);
}

static const sd_bus_vtable manager_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_METHOD("GetSession", "s", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_METHOD("GetSessionByPID", "u", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_METHOD("GetUser", "u", "o", get_user, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
	SD_BUS_VTABLE_END,
};

static int user_name_property(sd_bus *, const char *, const char *, const char *,
                              sd_bus_message *reply, void *, sd_bus_error *)
{
	return sd_bus_message_append(reply, "s", user_name());
}

static const sd_bus_vtable user_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_PROPERTY("UID", "u", uid_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Name", "s", user_name_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Display", "(so)", display_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_VTABLE_END,
};

// As logind finds its user objects: by the uid in the path, and only for a
// user who is logged in.
static int find_user(sd_bus *, const char *path, const char *, void *, void **found, sd_bus_error *)
{
	*found = nullptr;
	return !no_user && !strcmp(path, user_path);
}

static const sd_bus_vtable session_vtable[] = {
	SD_BUS_VTABLE_START(0),
	SD_BUS_PROPERTY("Id", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Name", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("User", "(uo)", user_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Seat", "(so)", seat_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Type", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Class", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("State", "s", string_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Active", "b", bool_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("Remote", "b", bool_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
	SD_BUS_PROPERTY("LockedHint", "b", locked_hint_property, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
	SD_BUS_METHOD("SetLockedHint", "b", "", set_locked_hint, SD_BUS_VTABLE_UNPRIVILEGED),
	SD_BUS_SIGNAL("Lock", "", 0),
	SD_BUS_SIGNAL("Unlock", "", 0),
	SD_BUS_VTABLE_END,
};

static void command(const char *line)
{
	if (!strcmp(line, "lock"))
		sd_bus_emit_signal(bus, session_path, session_iface, "Lock", "");
	else if (!strcmp(line, "unlock"))
		sd_bus_emit_signal(bus, session_path, session_iface, "Unlock", "");
	else if (!strcmp(line, "sleep") || !strcmp(line, "wake"))
		sd_bus_emit_signal(bus, manager_path, manager_iface, "PrepareForSleep", "b", !strcmp(line, "sleep"));
	else
		fprintf(stderr, "logind_standin: unknown command \"%s\"\n", line);
	sd_bus_flush(bus);
}

static char line[256];
static size_t line_length;

static int read_stdin(sd_event_source *source, int fd, uint32_t, void *)
{
	char buf[256];
	ssize_t n = read(fd, buf, sizeof buf);
	if (n <= 0) {                         // stdin ended: keep serving
		sd_event_source_set_enabled(source, SD_EVENT_OFF);
		return 0;
	}
	for (ssize_t i = 0; i < n; i++) {
		if (buf[i] != '\n') {
			if (line_length < sizeof line - 1)
				line[line_length++] = buf[i];
			continue;
		}
		line[line_length] = 0;
		line_length = 0;
		command(line);
	}
	return 0;
}

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		no_display |= !strcmp(argv[i], "--no-display");
		no_user |= !strcmp(argv[i], "--no-user");
	}
	snprintf(user_path, sizeof user_path, "/org/freedesktop/login1/user/_%u", (unsigned)getuid());
	sd_event *event;
	int r = sd_event_default(&event);
	if (r >= 0)
		r = sd_bus_open_system(&bus);
	if (r >= 0)
		r = sd_bus_attach_event(bus, event, 0);
	if (r >= 0)
		r = sd_bus_add_object_vtable(bus, nullptr, manager_path, manager_iface, manager_vtable, nullptr);
	if (r >= 0)
		r = sd_bus_add_object_vtable(bus, nullptr, session_path, session_iface, session_vtable, nullptr);
	if (r >= 0)
		r = sd_bus_add_fallback_vtable(bus, nullptr, "/org/freedesktop/login1/user", "org.freedesktop.login1.User",
		                               user_vtable, find_user, nullptr);
	if (r >= 0)
		r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
	if (r >= 0)
		r = sd_event_add_io(event, nullptr, 0, EPOLLIN, read_stdin, nullptr);
	if (r == -EPERM)                      // stdin is a file or /dev/null: nothing to read
		r = 0;
	if (r < 0) {
		fprintf(stderr, "logind_standin: %s\n", strerror(-r));
		return 1;
	}
	puts("ready");
	fflush(stdout);
	return sd_event_loop(event) < 0;
}
