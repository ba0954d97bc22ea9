// lullprobe: exit status 1 while a screen saver or a lock screen runs in
// this session, 0 while none runs, 2 when nothing can tell. Prints nothing;
// arguments are ignored.
//
// It asks every source at once, each in a file of its own:
//   linux_x11.cpp           the X server's own saver and xscreensaver
//   linux_output_power.cpp  the compositor's outputs: all of them off
//   linux_lockers.cpp       a known lock screen's process on the compositor
//   linux_bus.cpp           the desktops' savers on the session bus, and
//                           the service manager's record of the session
//   linux_logind.cpp        logind: the user's display session is locked
// and beneath them all, linux_load.cpp, the loading of their libraries.
// The display's sources may block (xcb cannot time out, nor can libwayland's
// round trips), so each runs on a thread of its own, while this one handles
// the buses and the answers; a timer ends the run 0.9 s after it started,
// whatever a source does.
//
// In a Wayland session the X server is only a compatibility layer whose
// saver state means nothing, and which the compositor may start for the
// first client that connects: there the compositor is asked, never X.
//
// A job that cron starts has no DISPLAY, XAUTHORITY or WAYLAND_DISPLAY.
// Where the session handed them to the user's service manager (GNOME and KDE
// do, and so does Debian's Xsession with dbus-x11), the manager's Environment
// tells them, and it is asked in the same batch as the savers; the display's
// sources are asked once that answer is in, and variables of our own always
// win.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include "linux_sources.hpp"

static const int deadline_us = 900000;
// The service manager gets 0.4 s of silence on the bus to say where the
// session is, so that its silence leaves time to ask the display it names,
// or ends in the answer that the other sources give without it.
static const int manager_wait_ms = 400;

// Where each source's answer is kept. The display's sources are asked in
// the session that they belong to: the X server in an X session; the
// compositor's output power and the lock screens running on it in a
// Wayland session. logind is asked on the system bus, the savers on the
// session bus.
enum { x_server, output_power, lockers, logind, bus_savers, n_answers = bus_savers + n_savers };
static int answers[n_answers];

static int max(int a, int b) { return a > b ? a : b; }

static int status_of(int answer) { return answer == RUNNING ? 1 : answer == IDLE ? 0 : 2; }

// The answer of the whole run, the highest of all: PENDING while a source is
// still out and none says that a saver runs. Once time is up, a source
// still out is one that is there and did not answer in time; logind's
// silence, though, says nothing.
static int combine(int time_up)
{
	int answer = ABSENT, pending = 0;
	for (int i = 0; i < n_answers; i++)
		if (answers[i] == PENDING && !time_up)
			pending = 1;
		else
			answer = max(answer, answers[i] != PENDING ? answers[i] : i == logind ? ABSENT : FAILED);
	return answer == RUNNING || !pending ? answer : PENDING;
}

// The display's threads may still be asking: _exit ends the run without
// running the libraries' destructors under them.
static void finish(int answer) { _exit(status_of(answer)); }

static void time_is_up(int) { finish(combine(1)); }

// The display's threads send their answers down one pipe, two bytes each,
// which a pipe writes at once: the place, then the answer.
static int answer_pipe[2] = {-1, -1};

static void tell(int place, int answer)
{
	unsigned char message[2] = {(unsigned char)place, (unsigned char)answer};
	// should this fail, main hears nothing and the timer ends the run
	(void)!write(answer_pipe[1], message, sizeof message);
}

// Runs `ask` on a thread of its own, never joined. Nonzero if its thread
// or the pipe could not be made.
static int run(void *(*ask)(void *))
{
	pthread_t thread;
	return answer_pipe[1] < 0 || pthread_create(&thread, NULL, ask, NULL);
}

static void *ask_x_server(void *)
{
	tell(x_server, ask_x());
	return NULL;
}

static void *scan_lockers(void *)
{
	tell(lockers, ask_lockers());
	return NULL;
}

// The compositor's registry, then its outputs' power. Where the registry
// says that the compositor can be locked, its lockers are looked for on a
// thread of their own at once, beside the power query, so that a lock
// screen counts however slowly the compositor tells its outputs' power
// (without that thread, here, before the power query); where it offers no
// way to lock it, no locker runs there, and its processes are not read.
static void *ask_compositor(void *)
{
	int lockable = 0, answer = ask_registry(&lockable);
	if (!lockable)
		tell(lockers, ABSENT);
	else if (run(scan_lockers))
		tell(lockers, ask_lockers());
	tell(output_power, answer == PENDING ? ask_output_power() : answer);
	return NULL;
}

// Asks the display's sources that this session has: the X server in an X
// session with a DISPLAY, the compositor where WAYLAND_DISPLAY names one.
// The others say nothing. Each runs on a thread of its own, and a source
// whose thread or pipe cannot be made could not answer.
static void ask_display()
{
	const char *wayland = getenv("WAYLAND_DISPLAY"), *type = getenv("XDG_SESSION_TYPE");
	int compositor = wayland && *wayland;
	int wayland_session = compositor || (type && !strcmp(type, "wayland"));
	int x = !wayland_session && getenv("DISPLAY");
	if (pipe2(answer_pipe, O_CLOEXEC))
		answer_pipe[1] = -1;
	if (!x)
		answers[x_server] = ABSENT;
	else if (run(ask_x_server))
		answers[x_server] = FAILED;
	if (!compositor)
		answers[output_power] = answers[lockers] = ABSENT;
	else if (run(ask_compositor))
		answers[output_power] = answers[lockers] = FAILED;
}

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
	// libwayland writes its protocol log to stderr where WAYLAND_DEBUG asks
	// for it; lullprobe prints nothing. Dropped before any thread starts,
	// as unsetenv must be.
	unsetenv("WAYLAND_DEBUG");

	// A bus that is not there says nothing, and libsystemd is loaded only
	// when there is one: without a bus, only the display can answer.
	int session = find_session_bus(), system = system_bus_there();
	if (session || system)
		open_buses(session, system);

	// The display is asked once it is known: at once, unless the service
	// manager is to tell it. Its threads start once libsystemd is loaded:
	// the loader takes one library at a time, and the buses' round trips
	// are the longer way to an answer.
	int manager_done = !session || getenv("DISPLAY") || getenv("WAYLAND_DISPLAY");
	int display_asked = manager_done;
	if (display_asked)
		ask_display();
	ask_logind(&answers[logind]);
	if (!manager_done && ask_manager_environment(&manager_done) < 0)
		manager_done = 1;
	ask_savers(&answers[bus_savers]);

	for (;;) {
		struct pollfd fds[3];
		process_buses(&fds[1]);
		if (manager_done && !display_asked) {
			display_asked = 1;
			ask_display();
		}
		int answer = combine(0);
		if (answer != PENDING)
			finish(answer);

		fds[0] = {answer_pipe[0], POLLIN, 0};
		int ready = poll(fds, 3, manager_done ? -1 : manager_wait_ms);
		unsigned char message[2];
		if (ready == 0)
			manager_done = 1;
		else if (ready > 0 && (fds[0].revents & POLLIN) && read(answer_pipe[0], message, 2) == 2)
			answers[message[0]] = message[1];
	}
}
