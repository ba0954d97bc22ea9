// lullprobe: exit status 1 while a screen saver runs in this session, 0 while
// none runs, 2 when nothing can tell. Prints nothing; arguments are ignored.
//
// It asks every source at once and gives up on those that have not answered
// 0.9 s after it started: the X server's own saver and xscreensaver, through
// xcb on $DISPLAY, and the desktops' savers, through sd-bus on the session
// bus. xcb cannot time out, so the X questions run on a thread of their own
// that is simply left behind when time is up.
//
// libsystemd is loaded only when there is a bus to ask: with the six
// libraries it needs, it takes longer to load than the whole X query does.
//
// xcb rather than Xlib: Xlib's default error handlers print and exit with
// status 1 on a broken connection, which a caller would read as "running".
#include <fcntl.h>
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <systemd/sd-bus.h>
#include <xcb/xcb.h>
#include <xcb/screensaver.h>

// One source's answer, ordered so that the answer of the whole run is the
// highest of all: a saver that runs wins, then a source that is there but
// could not answer, then a plain no; a source that is not there says nothing.
enum answer { PENDING = -1, ABSENT, IDLE, FAILED, RUNNING };

static const int deadline_ms = 900;

static const char *const bus_savers[][2] = {
	{"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
	{"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
	{"org.mate.ScreenSaver", "/org/mate/ScreenSaver"},
	{"org.cinnamon.ScreenSaver", "/org/cinnamon/ScreenSaver"},
	{"org.xfce.ScreenSaver", "/org/xfce/ScreenSaver"},
};
enum { n_bus_savers = sizeof bus_savers / sizeof bus_savers[0] };

static int max(int a, int b) { return a > b ? a : b; }

static long long now_ms()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

// Looks up an atom only if it exists: interning a new one would change the
// server's state.
static xcb_intern_atom_cookie_t lookup_atom(xcb_connection_t *c, const char *name)
{
	return xcb_intern_atom(c, 1, strlen(name), name);
}

static xcb_atom_t atom_reply(xcb_connection_t *c, xcb_intern_atom_cookie_t cookie)
{
	xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, cookie, NULL);
	xcb_atom_t atom = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
	free(r);
	return atom;
}

// Asks the X server's own saver (MIT-SCREEN-SAVER) and xscreensaver, in two
// round trips after the connection's setup, and returns their joint answer.
static int ask_x()
{
	int screen_number;
	int result = ABSENT;
	xcb_connection_t *c = xcb_connect(NULL, &screen_number);
	if (xcb_connection_has_error(c))
		goto done;

	{
		xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
		xcb_window_t first_root = it.data->root;
		for (int i = 0; i < screen_number && it.rem; i++)
			xcb_screen_next(&it);

		xcb_prefetch_extension_data(c, &xcb_screensaver_id);
		xcb_intern_atom_cookie_t version_c = lookup_atom(c, "_SCREENSAVER_VERSION");
		xcb_intern_atom_cookie_t status_c = lookup_atom(c, "_SCREENSAVER_STATUS");
		xcb_intern_atom_cookie_t blank_c = lookup_atom(c, "BLANK");
		xcb_intern_atom_cookie_t lock_c = lookup_atom(c, "LOCK");
		xcb_query_tree_cookie_t tree_c = xcb_query_tree(c, first_root);

		const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c, &xcb_screensaver_id);
		int has_ext = ext && ext->present && it.rem;
		xcb_screensaver_query_info_cookie_t info_c;
		if (has_ext)
			info_c = xcb_screensaver_query_info(c, it.data->root);

		// xscreensaver: item 0 of its status property on the first root is
		// the atom BLANK or LOCK while it is active. The property outlives
		// the daemon, so it counts only while a top-level window carries
		// the daemon's _SCREENSAVER_VERSION, as xscreensaver-command checks.
		xcb_atom_t version = atom_reply(c, version_c), status = atom_reply(c, status_c);
		xcb_atom_t blank = atom_reply(c, blank_c), lock = atom_reply(c, lock_c);
		xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, tree_c, NULL);
		if (!tree) {
			result = FAILED;
		} else if (version != XCB_ATOM_NONE && status != XCB_ATOM_NONE) {
			xcb_get_property_cookie_t status_p =
				xcb_get_property(c, 0, first_root, status, XCB_ATOM_INTEGER, 0, 1);
			int n = xcb_query_tree_children_length(tree);
			xcb_window_t *kids = xcb_query_tree_children(tree);
			xcb_get_property_cookie_t version_p[n + 1];
			for (int i = 0; i < n; i++)
				version_p[i] = xcb_get_property(c, 0, kids[i], version, XCB_ATOM_STRING, 0, 0);
			int daemon = 0;
			for (int i = 0; i < n; i++) {
				xcb_get_property_reply_t *p = xcb_get_property_reply(c, version_p[i], NULL);
				daemon |= p && p->type == XCB_ATOM_STRING;
				free(p);
			}
			xcb_get_property_reply_t *p = xcb_get_property_reply(c, status_p, NULL);
			if (!p) {
				result = FAILED;
			} else if (daemon) {
				xcb_atom_t state = XCB_ATOM_NONE;
				if (p->type == XCB_ATOM_INTEGER && p->format == 32 && xcb_get_property_value_length(p) >= 4)
					state = *(xcb_atom_t *)xcb_get_property_value(p);
				result = state != XCB_ATOM_NONE && (state == blank || state == lock) ? RUNNING : IDLE;
			}
			free(p);
		}
		free(tree);

		// The extension reports Cycle only for an active saver whose cycle
		// interval has passed, so it counts as running, as On does. Off and
		// Disabled both mean that the server's own saver is not active.
		xcb_screensaver_query_info_reply_t *info =
			has_ext ? xcb_screensaver_query_info_reply(c, info_c, NULL) : NULL;
		if (!info)
			result = max(result, FAILED);
		else if (info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE)
			result = RUNNING;
		else
			result = max(result, IDLE);
		free(info);
	}
done:
	xcb_disconnect(c);
	return result;
}

// Runs ask_x on a thread of its own, and writes its answer as one byte to
// the pipe whose write end `arg` points to.
static void *ask_x_thread(void *arg)
{
	unsigned char result = (unsigned char)ask_x();
	// Should this fail, main hears nothing and counts X as not answering.
	(void)!write(*(int *)arg, &result, 1);
	return NULL;
}

static int status_of(int answer) { return answer == RUNNING ? 1 : answer == IDLE ? 0 : 2; }

static void give_up(int) { _exit(2); }

// The sd-bus calls used, from libsystemd loaded at run time.
static struct {
	decltype(&sd_bus_open_user) open_user;
	decltype(&sd_bus_message_new_method_call) new_method_call;
	decltype(&sd_bus_message_set_auto_start) set_auto_start;
	decltype(&sd_bus_call_async) call_async;
	decltype(&sd_bus_message_unref) message_unref;
	decltype(&sd_bus_process) process;
	decltype(&sd_bus_get_fd) get_fd;
	decltype(&sd_bus_get_events) get_events;
	decltype(&sd_bus_get_timeout) get_timeout;
	decltype(&sd_bus_message_is_method_error) is_method_error;
	decltype(&sd_bus_message_read) message_read;
} sd;

// Whether a session bus may be there, where sd_bus_open_user looks for it:
// DBUS_SESSION_BUS_ADDRESS, else the socket $XDG_RUNTIME_DIR/bus.
static int bus_may_be_there()
{
	const char *address = getenv("DBUS_SESSION_BUS_ADDRESS"), *runtime = getenv("XDG_RUNTIME_DIR");
	char socket[4096];
	return (address && *address) ||
	       (runtime && snprintf(socket, sizeof socket, "%s/bus", runtime) < (int)sizeof socket &&
	        access(socket, F_OK) == 0);
}

static int load_sd_bus()
{
	void *lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
#define LOAD(field, name) (sd.field = (decltype(sd.field))dlsym(lib, #name))
	return lib && LOAD(open_user, sd_bus_open_user) &&
	       LOAD(new_method_call, sd_bus_message_new_method_call) &&
	       LOAD(set_auto_start, sd_bus_message_set_auto_start) &&
	       LOAD(call_async, sd_bus_call_async) && LOAD(message_unref, sd_bus_message_unref) &&
	       LOAD(process, sd_bus_process) && LOAD(get_fd, sd_bus_get_fd) &&
	       LOAD(get_events, sd_bus_get_events) && LOAD(get_timeout, sd_bus_get_timeout) &&
	       LOAD(is_method_error, sd_bus_message_is_method_error) &&
	       LOAD(message_read, sd_bus_message_read);
#undef LOAD
}

// A GetActive reply, or the error in its place: a name that nobody owns
// means that this saver is not there.
static int on_get_active(sd_bus_message *m, void *userdata, sd_bus_error *)
{
	int *result = (int *)userdata;
	int active;
	if (sd.is_method_error(m, "org.freedesktop.DBus.Error.NameHasNoOwner"))
		*result = ABSENT;
	else if (sd.is_method_error(m, NULL))
		*result = FAILED;
	else
		*result = sd.message_read(m, "b", &active) > 0 ? (active ? RUNNING : IDLE) : FAILED;
	return 0;
}

int main()
{
	long long deadline = now_ms() + deadline_ms;

	// Only the X server can answer: ask it on this thread, and let a timer
	// end the run with "cannot tell" if it has not answered in time.
	if (!bus_may_be_there()) {
		struct itimerval timer = {{0, 0}, {0, deadline_ms * 1000}};
		signal(SIGALRM, give_up);
		setitimer(ITIMER_REAL, &timer, NULL);
		return status_of(ask_x());
	}

	// answers[0] is the X server's, the others the bus savers'.
	int answers[1 + n_bus_savers];
	for (int &a : answers)
		a = PENDING;

	int x_pipe[2];
	pthread_t x_thread;
	if (pipe2(x_pipe, O_CLOEXEC) || pthread_create(&x_thread, NULL, ask_x_thread, &x_pipe[1]))
		return 2;

	// The bus of DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; sd-bus
	// never launches one. NO_AUTO_START on every call: a saver that the bus
	// could activate must not be started by a program that only asks.
	sd_bus *bus = NULL;
	if (!load_sd_bus() || sd.open_user(&bus) < 0)
		bus = NULL;
	for (int i = 0; i < n_bus_savers; i++) {
		sd_bus_message *m = NULL;
		if (!bus)
			answers[1 + i] = ABSENT;
		else if (sd.new_method_call(bus, &m, bus_savers[i][0], bus_savers[i][1],
		                            bus_savers[i][0], "GetActive") < 0 ||
		         sd.set_auto_start(m, 0) < 0 ||
		         sd.call_async(bus, NULL, m, on_get_active, &answers[1 + i], 0) < 0)
			answers[1 + i] = FAILED;
		if (m)
			sd.message_unref(m);
	}

	int answer;
	for (;;) {
		if (bus) {
			int r;
			while ((r = sd.process(bus, NULL)) > 0)
				;
			if (r < 0)
				for (int i = 1; i <= n_bus_savers; i++)
					if (answers[i] == PENDING)
						answers[i] = FAILED;
		}
		int pending = 0;
		answer = ABSENT;
		for (int a : answers)
			a == PENDING ? pending = 1 : answer = max(answer, a);
		long long left = deadline - now_ms();
		if (answer == RUNNING || !pending)
			break;
		if (left <= 0) {
			answer = FAILED;      // a source that is there has not answered
			break;
		}

		struct pollfd fds[2] = {{answers[0] == PENDING ? x_pipe[0] : -1, POLLIN, 0}, {-1, 0, 0}};
		if (bus) {
			uint64_t until;
			fds[1] = {sd.get_fd(bus), (short)sd.get_events(bus), 0};
			if (sd.get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
				long long bus_left = (long long)(until / 1000) - now_ms();
				left = bus_left < left ? (bus_left > 0 ? bus_left : 0) : left;
			}
		}
		if (poll(fds, 2, (int)left) > 0 && (fds[0].revents & POLLIN)) {
			unsigned char x;
			answers[0] = read(x_pipe[0], &x, 1) == 1 ? (int)x : (int)FAILED;
		}
	}
	return status_of(answer);
}
