// lullprobe: exit status 1 while a screen saver runs in this session, 0 while
// none runs, 2 when nothing can tell. Prints nothing; arguments are ignored.
//
// It asks every source at once: the X server's own saver and xscreensaver,
// through xcb on $DISPLAY, the desktops' savers, through sd-bus on the
// session bus, and logind, on the system bus, whether the user's graphical
// session is locked. xcb cannot time out, so when there is a bus the X
// questions run on a thread of their own, and a timer ends the run 0.9 s
// after it started, whatever a source does.
//
// In a Wayland session the X server is only a compatibility layer whose
// saver state means nothing, and which the compositor may start for the
// first client that connects; there only the bus is asked.
//
// A job that cron starts has no DISPLAY, XAUTHORITY or WAYLAND_DISPLAY.
// Where the session handed them to the user's service manager (GNOME and KDE
// do, and so does Debian's Xsession with dbus-x11), the manager's Environment
// tells them, and it is asked in the same batch as the savers; the X server
// is asked once that answer is in, and variables of our own always win.
//
// libsystemd is loaded only when there is a bus to ask: with the six
// libraries it needs, it takes longer to load than the whole X query does;
// xcb only when the X server is asked. A session without a session bus
// (a plain window manager started without dbus-user-session or dbus-x11)
// still asks logind, since its locker (xss-lock's) may be up while the X
// server's own saver is off; the X server is asked meanwhile on its thread.
// Of xcb, the X server's own saver alone needs libxcb-screensaver, which
// Debian ships apart from libxcb.
//
// xcb rather than Xlib: Xlib's default error handlers print and exit with
// status 1 on a broken connection, which a caller would read as "running".
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>
#include <xcb/screensaver.h>

// One source's answer, ordered so that the answer of the whole run is the
// highest of all: a saver that runs wins, then a source that is there but
// could not answer, then a plain no; a source that is not there says nothing.
// PENDING, a source still out, is the answer that a source starts with.
enum answer { PENDING, ABSENT, IDLE, FAILED, RUNNING };

static const int deadline_us = 900000;
// The service manager gets 0.4 s of silence on the bus to say where the
// session is, so that its silence leaves time to ask the X server it names,
// or ends in the answer that the other sources give without it.
static const int manager_wait_ms = 400;

// Bus name, object path, interface and method of each question asked. First
// each saver's, whose reply is a boolean: true while the saver or lock
// screen is up.
// GNOME Shell's own name comes beside org.gnome.ScreenSaver, which is only
// a forwarder that the bus starts on request, and so is often not there.
// UKUI's saver has no GetActive; its GetLockState tells the same.
// Arrays rather than pointers, here and below: a table of pointers needs a
// relocation for each at start-up, and grows the program by a page; and
// each as long as its longest entry needs, for the same reason.
struct question {
	char dest[29], path[29], interface[32], method[13];
};
static const question questions[] = {
	{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "GetActive"},
	{"org.gnome.Shell.ScreenShield", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive"},
	{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "GetActive"},
	{"org.mate.ScreenSaver", "/org/mate/ScreenSaver", "org.mate.ScreenSaver", "GetActive"},
	{"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver", "org.cinnamon.ScreenSaver", "GetActive"},
	{"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver", "org.xfce.ScreenSaver", "GetActive"},
	{"org.ukui.ScreenSaver", "/", "org.ukui.ScreenSaver", "GetLockState"},
	// Then the service manager's Environment, and logind's questions: the
	// user's object, and properties of the objects it names.
	{"org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.DBus.Properties", "Get"},
	{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetUser"},
	{"org.freedesktop.login1", "", "org.freedesktop.DBus.Properties", "Get"},
};
// The questions after the savers', by their place in the table.
enum { logind_property = sizeof questions / sizeof questions[0] - 1, logind_user = logind_property - 1,
       manager_environment = logind_user - 1, n_bus_savers = manager_environment };

// Each source's answer: the X server's, then the bus savers', then logind's.
// logind's is never PENDING: while it is out, logind_out says so, and a
// logind that gives no answer in time says nothing.
enum { x_source, logind_source = 1 + n_bus_savers };
static int answers[logind_source + 1];
static int logind_out;

// The errors of a name that has no owner (also as a forwarder relays it)
// and of owners that do not offer GetActive: idle inhibitors that own
// org.freedesktop.ScreenSaver for its Inhibit alone (GNOME's and Cinnamon's
// settings daemons, xscreensaver's systemd helper and others). All are the
// bus's own, named after its prefix.
static const char bus_errors[] = "org.freedesktop.DBus.Error.";
static const char not_offered[][17] = {
	"NameHasNoOwner", "ServiceUnknown", "UnknownMethod",
	"UnknownInterface", "UnknownObject", "NotSupported",
};

static int max(int a, int b) { return a > b ? a : b; }

static int status_of(int answer) { return answer == RUNNING ? 1 : answer == IDLE ? 0 : 2; }

// The answer of the whole run: PENDING while a source is still out and none
// says that a saver runs. Once time is up, a source still out is one that
// is there and did not answer in time; logind, whose silence says nothing,
// is then left out.
static int combine(int time_up)
{
	int answer = ABSENT, pending = logind_out && !time_up;
	for (int a : answers)
		if (a == PENDING && !time_up)
			pending = 1;
		else
			answer = max(answer, a == PENDING ? FAILED : a);
	return answer == RUNNING || !pending ? answer : PENDING;
}

static void time_is_up(int) { _exit(status_of(combine(1))); }

// Whether an error number says that this process ran out of descriptors or
// memory: what could not be made then is a source that could not answer,
// never one that is not there.
static int out_of_resources(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// Loads the library `soname` and the calls named in `names` ("a\0b\0...",
// each as the macros below give them) from it, in order, into the pointers
// that `calls` starts. 1 when all are there; 0 when the library or a call is
// missing; -1 when the library could not be opened for want of descriptors
// or memory. The loader tells that only in its message, which names the
// error as strerror does (the C locale's, since nothing here sets one):
// "Too many open files" also starts ENFILE's.
// Names in a table rather than a dlsym for each: it keeps the program small.
static int load(const char *soname, int flags, void *calls, const char *names)
{
	void *lib = dlopen(soname, flags | RTLD_LOCAL);
	if (!lib) {
		const char *why = dlerror();
		return strstr(why, strerror(EMFILE)) || strstr(why, strerror(ENOMEM)) ? -1 : 0;
	}
	for (char *slot = (char *)calls; *names; names += strlen(names) + 1, slot += sizeof(void *)) {
		void *call = dlsym(lib, names);
		if (!call)
			return 0;
		memcpy(slot, &call, sizeof call);
	}
	return 1;
}

#define FIELD(prefix, name) decltype(&prefix##name) name;
#define NAME(prefix, name) #prefix #name "\0"

// The xcb calls used, from libxcb and libxcb-screensaver loaded at run time
// by the code that asks the X server: a run that does not ask it (in a
// Wayland session) does not load them, and a run that asks the bus too
// loads them on the X thread while the main thread gets on with the bus.
#define XCB_CALLS(_) _(xcb_, connect) _(xcb_, connection_has_error) _(xcb_, disconnect) \
	_(xcb_, get_setup) _(xcb_, setup_roots_iterator) _(xcb_, screen_next) \
	_(xcb_, prefetch_extension_data) _(xcb_, get_extension_data) _(xcb_, intern_atom) \
	_(xcb_, intern_atom_reply) _(xcb_, query_tree) _(xcb_, query_tree_reply) \
	_(xcb_, query_tree_children) _(xcb_, get_property) _(xcb_, get_property_reply) \
	_(xcb_, get_property_value)
#define XCB_SCREENSAVER_CALLS(_) _(xcb_, screensaver_id) _(xcb_, screensaver_query_info) \
	_(xcb_, screensaver_query_info_reply)
static struct {
	XCB_CALLS(FIELD)
	XCB_SCREENSAVER_CALLS(FIELD)
} xcb;

// libxcb alone gives the connection and xscreensaver's property. Without
// libxcb-screensaver the X server's own saver is not asked; that is no
// failure, since most desktops keep their saver on the bus. As load, 1, 0
// or -1.
static int load_xcb()
{
	int r = load("libxcb.so.1", RTLD_LAZY, &xcb, XCB_CALLS(NAME));
	if (r <= 0)
		return r;
	r = load("libxcb-screensaver.so.0", RTLD_LAZY, &xcb.screensaver_id, XCB_SCREENSAVER_CALLS(NAME));
	if (r <= 0)
		xcb.screensaver_id = NULL;
	return r < 0 ? -1 : 1;
}

// The atoms that xscreensaver's state is told in. They are looked up only
// if they exist: interning a new one would change the server's state.
enum { version_atom, status_atom, blank_atom, lock_atom, n_atoms };
static const char atom_names[] = "_SCREENSAVER_VERSION\0_SCREENSAVER_STATUS\0BLANK\0LOCK";

// xscreensaver: item 0 of its status property on the first root window is
// the atom BLANK or LOCK while it is active. The property outlives the
// daemon, so it counts only while a top-level window carries the daemon's
// _SCREENSAVER_VERSION, as xscreensaver-command checks too.
static int ask_xscreensaver(xcb_connection_t *c, xcb_window_t root, xcb_intern_atom_cookie_t atom_c[n_atoms],
                            xcb_query_tree_cookie_t tree_c)
{
	xcb_atom_t atoms[n_atoms];
	for (int i = 0; i < n_atoms; i++) {
		xcb_intern_atom_reply_t *r = xcb.intern_atom_reply(c, atom_c[i], NULL);
		atoms[i] = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
		free(r);
	}
	xcb_atom_t version = atoms[version_atom], status = atoms[status_atom];
	xcb_query_tree_reply_t *tree = xcb.query_tree_reply(c, tree_c, NULL);
	if (!tree)
		return FAILED;
	if (version == XCB_ATOM_NONE || status == XCB_ATOM_NONE) {
		free(tree);
		return ABSENT;
	}

	xcb_get_property_cookie_t status_c = xcb.get_property(c, 0, root, status, XCB_ATOM_INTEGER, 0, 1);
	int n = tree->children_len;
	xcb_window_t *kids = xcb.query_tree_children(tree);
	xcb_get_property_cookie_t version_c[n + 1];
	for (int i = 0; i < n; i++)
		version_c[i] = xcb.get_property(c, 0, kids[i], version, XCB_ATOM_STRING, 0, 0);
	int daemon = 0;
	for (int i = 0; i < n; i++) {
		xcb_get_property_reply_t *p = xcb.get_property_reply(c, version_c[i], NULL);
		daemon |= p && p->type == XCB_ATOM_STRING;
		free(p);
	}
	free(tree);

	xcb_get_property_reply_t *p = xcb.get_property_reply(c, status_c, NULL);
	if (!p)
		return FAILED;
	int result = ABSENT;
	if (daemon) {
		xcb_atom_t state = p->type == XCB_ATOM_INTEGER && p->format == 32 && p->value_len >= 1
			? *(xcb_atom_t *)xcb.get_property_value(p) : (xcb_atom_t)XCB_ATOM_NONE;
		result = state != XCB_ATOM_NONE && (state == atoms[blank_atom] || state == atoms[lock_atom])
			? RUNNING : IDLE;
	}
	free(p);
	return result;
}

// Asks the X server's own saver (MIT-SCREEN-SAVER) and xscreensaver, in two
// round trips after the connection's setup, and returns their joint answer.
static int ask_x()
{
	int loaded = load_xcb();
	if (loaded <= 0)
		return loaded < 0 ? FAILED : ABSENT;
	// A server that refuses the connection (a stale or foreign cookie, an
	// XAUTHORITY that cannot be read) and a display where nothing listens
	// give the same error, XCB_CONN_ERROR. Only a server that is there
	// gives a reason ("Authorization required, ..."), which libxcb writes to
	// stderr. So stderr becomes a file in memory that nobody else reads,
	// nothing else here writes there, and a byte in it tells a refusal: a
	// server that is there and could not be asked. The file needs no
	// descriptor beyond stderr's own. A socket that could not be made for
	// want of descriptors or memory is a server that could not be asked too.
	int err_file = memfd_create("x-refusal", MFD_CLOEXEC);
	char reason;
	if (err_file < 0 || dup2(err_file, STDERR_FILENO) < 0)
		return FAILED;
	close(err_file);
	int screen_number;
	xcb_connection_t *c = xcb.connect(NULL, &screen_number);
	if (xcb.connection_has_error(c)) {
		int error = errno;
		xcb.disconnect(c);
		return pread(STDERR_FILENO, &reason, 1, 0) == 1 || out_of_resources(error) ? FAILED : ABSENT;
	}
	xcb_screen_iterator_t it = xcb.setup_roots_iterator(xcb.get_setup(c));
	xcb_window_t first_root = it.data->root;
	for (int i = 0; i < screen_number && it.rem; i++)
		xcb.screen_next(&it);

	if (xcb.screensaver_id)
		xcb.prefetch_extension_data(c, xcb.screensaver_id);
	xcb_intern_atom_cookie_t atoms[n_atoms];
	const char *name = atom_names;
	for (int i = 0; i < n_atoms; i++, name += strlen(name) + 1)
		atoms[i] = xcb.intern_atom(c, 1, strlen(name), name);
	xcb_query_tree_cookie_t tree_c = xcb.query_tree(c, first_root);
	const xcb_query_extension_reply_t *ext =
		xcb.screensaver_id ? xcb.get_extension_data(c, xcb.screensaver_id) : NULL;
	int has_ext = ext && ext->present && it.rem;
	xcb_screensaver_query_info_cookie_t info_c;
	if (has_ext)
		info_c = xcb.screensaver_query_info(c, it.data->root);

	int result = ask_xscreensaver(c, first_root, atoms, tree_c);

	// A server without the extension (Xwayland, for one) has no saver of
	// its own to ask, and without libxcb-screensaver it cannot be asked.
	// The extension reports Cycle only for an active saver whose cycle
	// interval has passed, so it counts as running, as On does.
	// Off and Disabled both mean that the server's own saver is not active.
	if (has_ext) {
		xcb_screensaver_query_info_reply_t *info = xcb.screensaver_query_info_reply(c, info_c, NULL);
		if (!info)
			result = max(result, FAILED);
		else if (info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE)
			result = RUNNING;
		else
			result = max(result, IDLE);
		free(info);
	}
	xcb.disconnect(c);
	return result;
}

// The X thread, which is never joined, and the pipe that brings its answer.
static pthread_t x_thread;
static int x_pipe[2] = {-1, -1};

// Runs ask_x on the X thread, and writes its answer as one byte to x_pipe.
static void *ask_x_thread(void *)
{
	static unsigned char result;  // static, as for on_logind: there is one X thread
	result = (unsigned char)ask_x();
	// Should this fail, main hears nothing and the timer ends the run.
	(void)!write(x_pipe[1], &result, 1);
	return NULL;
}

// The sd-bus calls used, from libsystemd loaded at run time.
#define SD_BUS_CALLS(_) _(sd_bus_, open_user) _(sd_bus_, open_system) _(sd_bus_, message_new_method_call) \
	_(sd_bus_, message_set_auto_start) _(sd_bus_, message_append_basic) _(sd_bus_, call_async) \
	_(sd_bus_, message_unref) _(sd_bus_, process) _(sd_bus_, get_fd) _(sd_bus_, get_events) \
	_(sd_bus_, message_get_error) _(sd_bus_, message_read) \
	_(sd_bus_, message_enter_container) _(sd_bus_, message_read_strv)
static struct {
	SD_BUS_CALLS(FIELD)
} sd;

// A saver's reply (GetActive's, GetLockState's), or the error in its place.
static int on_get_active(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	// The boolean is read into the answer itself, then made an answer.
	int *result = (int *)userdata;
	const sd_bus_error *error = sd.message_get_error(m);
	if (error) {
		*result = FAILED;
		if (!strncmp(error->name, bus_errors, sizeof bus_errors - 1))
			for (const char *name : not_offered)
				if (!strcmp(error->name + sizeof bus_errors - 1, name))
					*result = ABSENT;
	} else
		*result = sd.message_read(m, "b", result) > 0 ? (*result ? RUNNING : IDLE) : FAILED;
	return 0;
}

// The owner of the file at `path` if it is one of type `type` (S_IFSOCK,
// S_IFDIR), else -1.
static long owner_of(const char *path, mode_t type)
{
	struct stat st;
	return !stat(path, &st) && (st.st_mode & S_IFMT) == type ? (long)st.st_uid : -1;
}

// The variables that tell where the session is, which a session hands to
// the user's service manager for the services it starts.
static const char session_vars[] = "DISPLAY\0XAUTHORITY\0WAYLAND_DISPLAY\0XDG_SESSION_TYPE\0";

// The manager's Environment, NAME=VALUE strings, or the error in its place
// (no manager, no reply in time, no such property): the session's variables
// that we do not have ourselves are taken from it. Runs on the main thread
// before the X thread starts, as setenv must: an answer that comes after
// the wait was given up is ignored.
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
		for (const char *var = session_vars; *var; var += strlen(var) + 1) {
			size_t n = strlen(var);
			if (!strncmp(*e, var, n) && (*e)[n] == '=')
				setenv(var, *e + n + 1, 0);
		}
	return 0;
}

// Whether there is a session bus to ask: the one DBUS_SESSION_BUS_ADDRESS
// names, else the socket bus in $XDG_RUNTIME_DIR, the two places where
// sd_bus_open_user looks (it never launches one). A job that cron started
// has neither variable: its bus is then the one in /run/user/<uid>, when
// that is the caller's own folder, and XDG_RUNTIME_DIR is set to that
// folder for sd_bus_open_user (and stays so when the folder holds no bus,
// which nothing here then reads). Runs before any thread starts, as setenv
// must.
static int find_bus()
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

// Whether the X server is to be asked: not in a Wayland session.
static int x_session()
{
	const char *session_type = getenv("XDG_SESSION_TYPE"), *wayland = getenv("WAYLAND_DISPLAY");
	return !(wayland && *wayland) && !(session_type && !strcmp(session_type, "wayland"));
}

// Starts the X thread, or gives the X server's answer when there is no X
// server to ask, or when the thread or its pipe cannot be made.
static void start_x()
{
	if (!x_session() || !getenv("DISPLAY"))
		answers[x_source] = ABSENT;
	else if (pipe2(x_pipe, O_CLOEXEC) || pthread_create(&x_thread, NULL, ask_x_thread, NULL))
		answers[x_source] = FAILED;
}

// Asks question `q` (at `path`, if not null, in place of q's), with up to
// two arguments of D-Bus type `type` (sd_bus_message_append_basic's
// pointers), and with NO_AUTO_START, as every call here is: a saver that
// the bus could activate must not be started by a program that only asks,
// nor logind by one that asks a system bus without it.
static int call(sd_bus *bus, const question &q, const char *path, sd_bus_message_handler_t callback,
                int *userdata, char type = 0, const void *arg1 = NULL, const void *arg2 = NULL)
{
	sd_bus_message *m = NULL;
	int r = sd.message_new_method_call(bus, &m, q.dest, path ? path : q.path, q.interface, q.method);
	if (r >= 0 && arg1)
		r = sd.message_append_basic(m, type, arg1);
	if (r >= 0 && arg2)
		r = sd.message_append_basic(m, type, arg2);
	if (r >= 0)
		r = sd.message_set_auto_start(m, 0);
	if (r >= 0)
		r = sd.call_async(bus, NULL, m, callback, userdata, 0);
	sd.message_unref(m);  // which takes NULL
	return r;
}

// The session bus, and the system bus, where logind is.
static sd_bus *buses[2];
#define system_bus buses[1]

// logind tells whether a session is locked through the session's
// LockedHint, which lockers set while their lock screen is up (xss-lock,
// GNOME Shell, KDE's locker), as logind's Lock asks them to. The session
// asked is the user's display session, whose screen it is: the user's
// object (Manager.GetUser of our uid) names it as its Display property,
// also for a caller outside that session, such as a cron job or an SSH
// login, whose own session (if any) is not the graphical one. These are
// the calls of logind's documented D-Bus interface; each step asks once the
// one before has answered, and logind_step counts them. A true hint counts
// as a saver that runs; false says nothing (swaylock, xautolock and a
// plain xscreensaver never set it), and so does every error, as a name
// without an owner does: no logind, no such user, no display session (a
// Display of "/", which has no LockedHint). An error's body is a string,
// which no read below takes.
static const struct {
	char interface[31], property[11];
} logind_steps[] = {
	{"org.freedesktop.login1.User", "Display"}, {"org.freedesktop.login1.Session", "LockedHint"}};
static int logind_step;

static int on_logind(sd_bus_message *m, void *, sd_bus_error *)
{
	// Static rather than on the stack, where they would need the stack
	// protector's guard: the replies come one at a time, on the main thread.
	static const char *id, *path;
	static int locked;
	int step = logind_step++;
	int r = step == 0 ? sd.message_read(m, "o", &path)
	      : step == 1 ? sd.message_read(m, "v", "(so)", &id, &path)
	                  : sd.message_read(m, "v", "b", &locked);
	logind_out = r > 0 && step < 2 &&
	             call(system_bus, questions[logind_property], path, on_logind, NULL, 's',
	                  logind_steps[step].interface, logind_steps[step].property) >= 0;
	answers[logind_source] = locked ? RUNNING : ABSENT;
	return 0;
}

// Whether there is a system bus to ask: the one DBUS_SYSTEM_BUS_ADDRESS
// names, else the standard socket, where sd_bus_open_system looks.
static int system_bus_there()
{
	return getenv("DBUS_SYSTEM_BUS_ADDRESS") || owner_of("/run/dbus/system_bus_socket", S_IFSOCK) >= 0;
}

// Handles what a bus has for us; negative once its connection broke.
static int process(sd_bus *bus)
{
	int r;
	while ((r = sd.process(bus, NULL)) > 0)
		;
	return r;
}

// The answer of the sources on a bus that could not be connected, as
// sd_bus_open_* returned `r`: there and unable to answer when that was for
// want of descriptors or memory, else not there.
static int unconnected(int r) { return out_of_resources(-r) ? FAILED : ABSENT; }

int main()
{
	// Descriptors 0, 1 and 2 that the caller left closed are opened on
	// /dev/null before anything else, so that no descriptor of ours takes
	// their place: stderr is replaced while the X server is asked, and
	// nothing else may be. A write to a pipe whose reader has gone fails
	// rather than ends the run.
	for (int fd = 0; fd < 3; fd++)
		if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
			return 2;
	signal(SIGPIPE, SIG_IGN);
	signal(SIGALRM, time_is_up);
	ualarm(deadline_us, 0);

	// Without a bus, only the X server can answer, and it is asked on this
	// thread.
	answers[logind_source] = ABSENT;
	int session_bus = find_bus(), system_bus_found = system_bus_there();
	if (!session_bus && !system_bus_found)
		return x_session() ? status_of(ask_x()) : 2;

	// The X server is asked once the display is known: at once, unless the
	// service manager is to tell it.
	int manager_done = !session_bus || getenv("DISPLAY") || getenv("WAYLAND_DISPLAY");
	if (manager_done)
		start_x();

	// Both buses connect at once; neither waits for the other. The savers'
	// answer while the session bus cannot be asked is in `unasked`.
	sd_bus *&bus = buses[0];
	int unasked = ABSENT, r;
	int loaded = load("libsystemd.so.0", RTLD_NOW, &sd, SD_BUS_CALLS(NAME));
	if (loaded < 0) {
		unasked = session_bus ? FAILED : ABSENT;
		answers[logind_source] = system_bus_found ? FAILED : ABSENT;
	} else if (loaded) {
		if (session_bus && (r = sd.open_user(&bus)) < 0) {
			bus = NULL;
			unasked = unconnected(r);
		}
		if ((r = sd.open_system(&system_bus)) < 0) {
			system_bus = NULL;
			answers[logind_source] = unconnected(r);
		} else {
			uint32_t uid = getuid();
			logind_out =
				call(system_bus, questions[logind_user], NULL, on_logind, NULL, 'u', &uid) >= 0;
		}
	}
	if (!bus || (!manager_done &&
	             call(bus, questions[manager_environment], NULL, on_environment, &manager_done, 's',
	                  "org.freedesktop.systemd1.Manager", "Environment") < 0))
		manager_done = 1;
	for (int i = 0; i < n_bus_savers; i++)
		if (!bus)
			answers[1 + i] = unasked;
		else if (call(bus, questions[i], NULL, on_get_active, &answers[1 + i]) < 0)
			answers[1 + i] = FAILED;

	for (;;) {
		// A connection that broke is no longer listened to: what it still
		// owed stays out until time is up, and the service manager's wait
		// ends then too.
		struct pollfd fds[3] = {{-1, POLLIN, 0}, {-1, 0, 0}, {-1, 0, 0}};
		for (int i = 0; i < 2; i++) {
			if (buses[i] && process(buses[i]) < 0)
				buses[i] = NULL;
			if (buses[i])
				fds[1 + i] = {sd.get_fd(buses[i]), (short)sd.get_events(buses[i]), 0};
		}
		if (manager_done && answers[x_source] == PENDING && x_pipe[0] < 0)
			start_x();
		int answer = combine(0);
		if (answer != PENDING)
			return status_of(answer);
		if (answers[x_source] == PENDING)
			fds[0].fd = x_pipe[0];

		int ready = poll(fds, 3, manager_done ? -1 : manager_wait_ms);
		if (ready == 0)
			manager_done = 1;
		else if (ready > 0 && (fds[0].revents & POLLIN)) {
			unsigned char x;
			answers[x_source] = read(x_pipe[0], &x, 1) == 1 ? (int)x : (int)FAILED;
		}
	}
}
