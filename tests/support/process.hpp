// Runs the programs under test as real processes: exact argument vectors,
// chosen standard streams, captured output, generous timeouts.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <sys/types.h>
#include <string>
#include <vector>

namespace support {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

// What a child's standard stream is connected to. BrokenPipe: the write
// end of a pipe whose reader has gone before the child starts. Socket: one
// end of a Unix stream socket pair, read as a pipe is (a service's stdout
// to the journal is such a socket).
enum class Stream { Pipe, Closed, DevNull, DevFull, BrokenPipe, Socket };

struct Options {
	Stream in = Stream::DevNull, out = Stream::Pipe, err = Stream::Pipe;
	std::string out_file, err_file;       // when set, stdout or stderr goes to this file
	std::vector<std::string> env;         // NAME=VALUE to set; a later one wins
	std::vector<std::string> unset_env;   // NAME to remove, ours or set in env
	bool clean_env = false;               // start from PATH and run_environment() alone, not from ours
};

// Every test process is a run of its own. On first use, test support makes
// the run's own folder (a HOME, a TMPDIR and an XDG_RUNTIME_DIR, with a
// session bus address there on which nothing listens, so that nothing can
// reach or start the person's bus) and puts these variables, with the run's
// id in LULLPROBE_TEST_RUN, into this process's environment; the person's
// display and XDG folders are taken out of it. Every process that it starts
// carries them, and what those start carries the id on.
//
// It also starts the run's guardian: a process in a session of its own,
// which waits for this one to end, however it ends (even by SIGKILL), then
// ends, each by its pid, every process still carrying the run's id, and
// removes the run's folders (the TempDirs not yet removed).
//
// A test process started by another test keeps the other's id before its
// own: "outer.inner".
extern const char *const run_variable;   // "LULLPROBE_TEST_RUN"
const std::string &run_id();
const std::vector<std::string> &run_environment();   // NAME=VALUE
// Whether `variable` (NAME=VALUE) marks the run `id`, or a run under it.
bool of_run(const std::string &variable, const std::string &id);

class Process {
public:
	Process(const std::vector<std::string> &argv, const Options &opts = {});
	~Process();                           // kills the child if still there
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	// Reads stdout until it holds at least `bytes` bytes, or stdout ends,
	// or the timeout passes; returns all stdout read so far.
	const std::string &read_out(size_t bytes, Seconds timeout = 30s);
	bool running();
	void signal(int sig);
	void write_in(const std::string &data);
	void close_in();
	void close_out();                     // the reader of stdout goes away
	// Waits for the end, reading both pipes meanwhile; returns the raw
	// wait status, or -1 on timeout (the child is then killed).
	int wait(Seconds timeout = 30s);

	std::string out, err;
	pid_t pid = -1;

private:
	void pump(Seconds timeout, size_t want_out);
	int out_fd = -1, err_fd = -1, in_fd = -1, status = -1;
	bool reaped = false;
};

struct Result {
	int status;                           // raw wait status, -1 on timeout
	std::string out, err;
};

Result run(const std::vector<std::string> &argv, const Options &opts = {},
           Seconds timeout = 60s);

// Asks `done` every tenth of a second until it says yes or the timeout
// passes; returns its last answer.
bool wait_for(const std::function<bool()> &done, Seconds timeout);

// Describes a raw wait status as text, for readable assertion messages.
std::string describe(int status);
int exit_code(int status);                // -1 unless the child exited
int term_signal(int status);              // 0 unless a signal ended it

// A process as /proc shows it; the start time tells it apart from a later
// process given the same pid.
struct ProcessInfo {
	pid_t pid;
	std::string comm;
	unsigned long long start = 0;
	char state = 0;                       // 0 once it is gone
	bool operator==(const ProcessInfo &o) const { return pid == o.pid && start == o.start; }
};

ProcessInfo process_info(pid_t pid);
// Still the same process, and not ended: a zombie has ended, though an init
// that does not reap may keep it.
bool alive(const ProcessInfo &p);
std::vector<ProcessInfo> children(pid_t pid);
std::vector<ProcessInfo> descendants(pid_t pid);
// The live processes but this one with a variable in their environment
// (NAME=VALUE, as they started) for which `match` says yes.
std::vector<ProcessInfo> processes_with(const std::function<bool(const std::string &)> &match);
// Ends those of `procs` still alive, each by its own pid: SIGCONT and
// SIGTERM, then SIGKILL for any still there after `grace`.
void end_processes(const std::vector<ProcessInfo> &procs, Seconds grace = 5s);
// "comm pid, comm pid", or "none", for assertion messages.
std::string names(const std::vector<ProcessInfo> &procs);

// The bytes of the file at `path`, unchanged; "" if it cannot be read.
std::string read_file(const std::string &path);

// Removes `path` with all it holds. Something may still write in it, such
// as a daemon that removes its socket as it ends, so it tries again for a few
// seconds; what it cannot remove it names on stderr. Never throws.
bool remove_folder(const std::string &path);

// A new folder under /tmp (a short path, so that Unix sockets fit in it),
// removed with all it holds when this goes, or by the run's guardian if
// this process ends first.
class TempDir {
public:
	explicit TempDir(const std::string &prefix);
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	std::string path;
};

// A cgroup of the run's own, made as logind makes a user's user@<uid>.service
// for a service manager: a tree under this process's own cgroup, in each
// hierarchy that systemd uses here (the unified one, name=systemd, or both
// on a hybrid machine), owned by this process's user, so that what runs in
// it can make cgroups of its own there. When this goes, or the run's
// guardian finds it left, every process in it ends, each by its pid, and its
// folders are removed, the deepest first.
class Cgroup {
public:
	// `name` is a path below our own cgroup, such as "a.slice/b.service";
	// its first folder is the one removed. Throws Unavailable, saying why,
	// where our own cgroup does not let us make one.
	explicit Cgroup(const std::string &name);
	// Folders that exist already, made for the run by another (a scope of
	// the login's service manager): removed as the run's own are.
	explicit Cgroup(const std::vector<std::string> &folders);
	~Cgroup();
	Cgroup(const Cgroup &) = delete;
	Cgroup &operator=(const Cgroup &) = delete;
	std::vector<std::string> paths;       // the full path in each hierarchy
	std::string path;                     // as /proc/<pid>/cgroup names it

private:
	std::vector<std::string> tops;
};

// This process's own cgroup folder in each hierarchy that systemd uses here,
// or process `pid`'s. Throws Unavailable where there is none.
std::vector<std::string> own_cgroups();
std::vector<std::string> cgroups_of(pid_t pid);

// Ends every process in the cgroup folder `top` and below, then removes its
// folders, the deepest first. Returns the processes it ended. Never throws;
// says on stderr what stays.
std::vector<ProcessInfo> remove_cgroup(const std::string &top);

// What a test needs and this machine does not give; the test skips, saying
// why.
struct Unavailable : std::runtime_error {
	using std::runtime_error::runtime_error;
};

// A private X server on a display that it picks itself.
class Xvfb {
public:
	explicit Xvfb(const std::vector<std::string> &extra_args = {});
	~Xvfb();
	Xvfb(const Xvfb &) = delete;
	Xvfb &operator=(const Xvfb &) = delete;
	void stop();
	void signal(int sig);
	std::string display;                  // ":N"

private:
	pid_t pid = -1;
};

// Sends `window` what a window manager sends when the window's close button
// is pressed: the WM_DELETE_WINDOW client message.
void send_delete_window(const std::string &display, unsigned long window);

// Closes `window` as its close button would, and waits until `ended` says
// so. A window still being set up can miss the request, as it can miss a
// person's first click, so the request is sent again every two seconds.
// False if `ended` has not said so when the timeout passes.
bool close_window(const std::string &display, unsigned long window,
                  const std::function<bool()> &ended, Seconds timeout = 60s);

// The Linux programs under test may be built for another architecture than
// the tests (arm64), and then run under its emulator, qemu-user (through
// without_peer_groups): `argv` as the command that starts it there, when
// argv[0] is a program of theirs;
// else `argv` itself. Process starts every program this way; a command that
// another program starts (isolate, tmux) is to be given as emulated(argv).
// The program sees the argument vector it would see without the emulator.
std::vector<std::string> emulated(const std::vector<std::string> &argv);
// What the emulator itself writes on stderr when the program it runs ends by
// `sig`: "" without one.
std::string emulator_notice(int sig);
// The file that the dynamic loader of the programs under test opens for the
// library `soname`, which has `symbol`; "" when it opens none.
std::string library_file(const std::string &soname, const std::string &symbol);

// Environment for running Windows programs in the run's private Wine prefix,
// which has an Xvfb of its own for the windows they open.
std::vector<std::string> wine_env();
// `opts` with that environment added and without TMPDIR, as the fixture's
// wineserver runs (Wine 10 aborts with one set), so that wine finds it.
Options wine_options(Options opts = {});
// Runs `wine ARGS...` with that environment added to `opts`.
Result run_wine(std::vector<std::string> args, Options opts = {}, Seconds timeout = 60s);
std::string wine_prefix();
std::string wine_display();
// Converts a Unix path to the Windows path that Wine's Z: drive gives it.
std::string windows_path(const std::string &unix_path);

} // namespace support
