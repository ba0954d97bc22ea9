#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char **environ;

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &what)
{
	throw std::system_error(errno, std::generic_category(), what);
}

// Ours (or only PATH of it and the run's own variables), then opts.env; a
// later NAME=VALUE replaces an earlier one of the same name, and the names in
// opts.unset_env go.
std::vector<std::string> child_environment(const Options &opts)
{
	// First, since the run puts its variables into ours on first use.
	std::vector<std::string> all = run_environment(), env;
	for (char **e = environ; *e; e++)
		if (!opts.clean_env || strncmp(*e, "PATH=", 5) == 0)
			all.emplace_back(*e);
	all.insert(all.end(), opts.env.begin(), opts.env.end());
	for (auto entry = all.begin(); entry != all.end(); ++entry) {
		std::string name = entry->substr(0, entry->find('='));
		auto named = [&](const std::string &e) { return e.compare(0, name.size() + 1, name + "=") == 0; };
		if (std::find(opts.unset_env.begin(), opts.unset_env.end(), name) == opts.unset_env.end() &&
		    std::none_of(entry + 1, all.end(), named))
			env.push_back(*entry);
	}
	return env;
}

// Every child starts in a process group of its own, so that no signal meant
// for ours (a terminal's, or the kernel's SIGHUP and SIGCONT to a group that
// is orphaned) reaches it, and with default signal dispositions, whatever
// ours are.
void init_attributes(posix_spawnattr_t *attr)
{
	posix_spawnattr_init(attr);
	sigset_t all, none;
	sigfillset(&all);
	sigemptyset(&none);
	posix_spawnattr_setsigdefault(attr, &all);
	posix_spawnattr_setsigmask(attr, &none);
	posix_spawnattr_setpgroup(attr, 0);
	posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
}

std::vector<char *> c_strings(std::vector<std::string> &v)
{
	std::vector<char *> p;
	for (auto &s : v)
		p.push_back(s.data());
	p.push_back(nullptr);
	return p;
}

// Connects child descriptor `fd` as `how` asks. For a pipe, returns our end
// and adds the child's end to `theirs`, which the caller closes after spawn.
int connect(posix_spawn_file_actions_t *fa, int fd, Stream how, const std::string &file,
            std::vector<int> &theirs)
{
	// Appending, so that stdout and stderr sent to one file each write at
	// its end rather than over each other.
	if (!file.empty()) {
		posix_spawn_file_actions_addopen(fa, fd, file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
		return -1;
	}
	switch (how) {
	case Stream::Pipe: {
		int p[2];
		if (pipe2(p, O_CLOEXEC))
			fail("pipe");
		int ours = fd == 0 ? p[1] : p[0];
		theirs.push_back(fd == 0 ? p[0] : p[1]);
		posix_spawn_file_actions_adddup2(fa, theirs.back(), fd);
		return ours;
	}
	case Stream::Socket: {
		int p[2];
		if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p))
			fail("socketpair");
		theirs.push_back(p[1]);
		posix_spawn_file_actions_adddup2(fa, p[1], fd);
		return p[0];
	}
	case Stream::BrokenPipe: {
		int p[2];
		if (pipe2(p, O_CLOEXEC))
			fail("pipe");
		close(p[0]);
		theirs.push_back(p[1]);
		posix_spawn_file_actions_adddup2(fa, p[1], fd);
		return -1;
	}
	case Stream::Closed:
		posix_spawn_file_actions_addclose(fa, fd);
		return -1;
	case Stream::DevNull:
		posix_spawn_file_actions_addopen(fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
		return -1;
	case Stream::DevFull:
		posix_spawn_file_actions_addopen(fa, fd, "/dev/full", O_WRONLY, 0);
		return -1;
	}
	return -1;
}

} // namespace

Process::Process(const std::vector<std::string> &argv, const Options &opts)
{
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	std::vector<int> theirs;
	in_fd = connect(&fa, 0, opts.in, "", theirs);
	out_fd = connect(&fa, 1, opts.out, opts.out_file, theirs);
	err_fd = connect(&fa, 2, opts.err, opts.err_file, theirs);
	// The child gets its three standard streams alone, not what the test
	// itself inherited (from ctest, or a shell): a program started with a
	// low descriptor limit must find the descriptors above 2 free.
	posix_spawn_file_actions_addclosefrom_np(&fa, 3);

	posix_spawnattr_t attr;
	init_attributes(&attr);
	std::vector<std::string> args = emulated(argv), env = child_environment(opts);
	int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, c_strings(args).data(),
	                      c_strings(env).data());
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	for (int fd : theirs)
		close(fd);
	if (rc) {
		errno = rc;
		fail("spawn " + args[0]);
	}
}

Process::~Process()
{
	if (!reaped && pid > 0) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	for (int fd : {in_fd, out_fd, err_fd})
		if (fd >= 0)
			close(fd);
}

// Reads both pipes until `want_out` bytes of stdout are there (0: until
// both pipes end) or the timeout passes. When waiting for the end, it also
// stops once the child has ended and its pipes are drained, even if a
// process it left behind still holds them open.
void Process::pump(Seconds timeout, size_t want_out)
{
	auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
	while (out_fd >= 0 || err_fd >= 0) {
		if (want_out && out.size() >= want_out)
			return;
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
		if (left.count() <= 0)
			return;
		pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
		int ready = poll(fds, 2, int(std::min<long>(left.count(), 100)));
		if (ready < 0 && errno != EINTR)
			fail("poll");
		if (ready == 0 && !want_out && !running())
			return;
		for (int i = 0; i < 2 && ready > 0; i++) {
			if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			int &fd = i ? err_fd : out_fd;
			char buf[65536];
			ssize_t n = read(fd, buf, sizeof buf);
			if (n > 0) {
				(i ? err : out).append(buf, size_t(n));
			} else if (n == 0 || errno != EINTR) {
				close(fd);
				fd = -1;
			}
		}
	}
}

const std::string &Process::read_out(size_t bytes, Seconds timeout)
{
	pump(timeout, bytes ? bytes : 1);
	return out;
}

bool Process::running()
{
	if (reaped)
		return false;
	if (waitpid(pid, &status, WNOHANG) == pid)
		reaped = true;
	return !reaped;
}

void Process::signal(int sig)
{
	if (!reaped)
		kill(pid, sig);
}

void Process::write_in(const std::string &data)
{
	if (::write(in_fd, data.data(), data.size()) != ssize_t(data.size()))
		fail("write to child");
}

void Process::close_in()
{
	if (in_fd >= 0)
		close(in_fd);
	in_fd = -1;
}

void Process::close_out()
{
	if (out_fd >= 0)
		close(out_fd);
	out_fd = -1;
}

int Process::wait(Seconds timeout)
{
	auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
	pump(timeout, 0);
	while (running()) {
		if (Clock::now() >= deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
			reaped = true;
			return -1;
		}
		usleep(10000);
	}
	return status;
}

Result run(const std::vector<std::string> &argv, const Options &opts, Seconds timeout)
{
	Process p(argv, opts);
	p.close_in();
	int status = p.wait(timeout);
	return {status, p.out, p.err};
}

bool wait_for(const std::function<bool()> &done, Seconds timeout)
{
	auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
	while (!done()) {
		if (Clock::now() >= deadline)
			return done();
		usleep(100000);
	}
	return true;
}

std::string describe(int status)
{
	if (status == -1)
		return "timed out";
	if (WIFEXITED(status))
		return "exit " + std::to_string(WEXITSTATUS(status));
	if (WIFSIGNALED(status))
		return std::string("signal ") + strsignal(WTERMSIG(status));
	return "status " + std::to_string(status);
}

int exit_code(int status)
{
	return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int term_signal(int status)
{
	return status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// The contents of /proc/PID/NAME, or "" once the process has gone. Reading
// the file of a process that is reaped meanwhile fails, which a stream
// buffer would throw for.
static std::string proc_file(pid_t pid, const char *name)
{
	std::string text;
	int fd = open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return text;
	char buf[4096];
	for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
		text.append(buf, size_t(n));
	close(fd);
	return text;
}

ProcessInfo process_info(pid_t pid)
{
	ProcessInfo info{pid};
	std::string stat = proc_file(pid, "stat");
	// pid (comm) state ppid ..., the start time the 22nd field; comm may
	// hold blanks and parentheses, so the fields after it are counted from
	// the last ')'.
	size_t open = stat.find('('), close = stat.rfind(')');
	if (open == std::string::npos || close == std::string::npos)
		return info;
	info.comm = stat.substr(open + 1, close - open - 1);
	std::istringstream rest(stat.substr(close + 1));
	std::string field;
	rest >> info.state;
	for (int i = 4; i < 22 && rest >> field; i++)
		;
	rest >> info.start;
	return info;
}

bool alive(const ProcessInfo &p)
{
	ProcessInfo now = process_info(p.pid);
	return now == p && now.state && now.state != 'Z';
}

std::vector<ProcessInfo> children(pid_t pid)
{
	std::vector<ProcessInfo> kids;
	std::error_code ec;
	for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
		std::ifstream in(task.path() / "children");
		for (pid_t kid; in >> kid;)
			kids.push_back(process_info(kid));
	}
	return kids;
}

std::vector<ProcessInfo> descendants(pid_t pid)
{
	std::vector<ProcessInfo> all = children(pid);
	for (size_t i = 0; i < all.size(); i++)
		for (const auto &kid : children(all[i].pid))
			all.push_back(kid);
	return all;
}

std::vector<ProcessInfo> processes_with(const std::function<bool(const std::string &)> &match)
{
	std::vector<ProcessInfo> found;
	DIR *proc = opendir("/proc");
	if (!proc)
		return found;
	for (dirent *e; (e = readdir(proc));) {
		pid_t pid = atoi(e->d_name);
		if (pid <= 0 || pid == getpid())
			continue;
		std::istringstream in(proc_file(pid, "environ"));
		for (std::string variable; std::getline(in, variable, '\0');)
			if (match(variable)) {
				ProcessInfo p = process_info(pid);
				if (p.state && p.state != 'Z')
					found.push_back(p);
				break;
			}
	}
	closedir(proc);
	return found;
}

// A stopped process takes SIGTERM only once it goes on, so SIGCONT first.
void end_processes(const std::vector<ProcessInfo> &procs, Seconds grace)
{
	for (const auto &p : procs)
		if (alive(p)) {
			kill(p.pid, SIGCONT);
			kill(p.pid, SIGTERM);
		}
	auto all_gone = [&] { return std::none_of(procs.begin(), procs.end(), alive); };
	if (!wait_for(all_gone, grace))
		for (const auto &p : procs)
			if (alive(p))
				kill(p.pid, SIGKILL);
}

std::string names(const std::vector<ProcessInfo> &procs)
{
	std::string text;
	for (const auto &p : procs)
		text += (text.empty() ? "" : ", ") + p.comm + " " + std::to_string(p.pid);
	return text.empty() ? "none" : text;
}

Xvfb::Xvfb(const std::vector<std::string> &extra_args)
{
	run_environment();                    // the run's variables into ours, for Xvfb too
	int p[2];
	if (pipe2(p, O_CLOEXEC))
		fail("pipe");
	std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(p[1]), "-noreset",
	                                 "-nolisten", "tcp"};
	args.insert(args.end(), extra_args.begin(), extra_args.end());

	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
	// dup2 onto itself clears close-on-exec in the child only.
	posix_spawn_file_actions_adddup2(&fa, p[1], p[1]);
	posix_spawnattr_t attr;
	init_attributes(&attr);
	int rc = posix_spawnp(&pid, "Xvfb", &fa, &attr, c_strings(args).data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	posix_spawnattr_destroy(&attr);
	close(p[1]);
	if (rc) {
		close(p[0]);
		errno = rc;
		fail("spawn Xvfb");
	}

	std::string number;
	char c;
	pollfd pfd = {p[0], POLLIN, 0};
	while (poll(&pfd, 1, 30000) > 0 && read(p[0], &c, 1) == 1 && c != '\n')
		number += c;
	close(p[0]);
	if (number.empty()) {
		stop();
		throw std::runtime_error("Xvfb did not report a display");
	}
	display = ":" + number;
}

Xvfb::~Xvfb() { stop(); }

void Xvfb::signal(int sig)
{
	if (pid > 0)
		kill(pid, sig);
}

// Xvfb can miss a SIGTERM that arrives just before it goes to sleep, and
// then sleeps on; it gets a few seconds to end cleanly before SIGKILL. Once
// waitpid has reaped it, its pid may be another process's, so it is not
// signalled again.
void Xvfb::stop()
{
	if (pid <= 0)
		return;
	kill(pid, SIGCONT);
	kill(pid, SIGTERM);
	bool reaped = false;
	for (int i = 0; i < 50 && !(reaped = waitpid(pid, nullptr, WNOHANG) != 0); i++)
		usleep(100000);
	if (!reaped) {
		kill(pid, SIGKILL);
		waitpid(pid, nullptr, 0);
	}
	pid = -1;
}

void send_delete_window(const std::string &display, unsigned long window)
{
	xcb_connection_t *conn = xcb_connect(display.c_str(), nullptr);
	if (xcb_connection_has_error(conn)) {
		xcb_disconnect(conn);
		throw std::runtime_error("cannot connect to " + display);
	}
	auto atom = [conn](const char *name) {
		auto *reply = xcb_intern_atom_reply(
			conn, xcb_intern_atom(conn, 0, uint16_t(strlen(name)), name), nullptr);
		xcb_atom_t a = reply ? reply->atom : XCB_ATOM_NONE;
		free(reply);
		return a;
	};
	xcb_client_message_event_t event = {};
	event.response_type = XCB_CLIENT_MESSAGE;
	event.format = 32;
	event.window = xcb_window_t(window);
	event.type = atom("WM_PROTOCOLS");
	event.data.data32[0] = atom("WM_DELETE_WINDOW");
	event.data.data32[1] = XCB_CURRENT_TIME;
	// Checked, so that the server has handled it before the connection
	// ends: a request sent just before the client hangs up may be dropped
	// with the connection.
	free(xcb_request_check(conn, xcb_send_event_checked(conn, 0, xcb_window_t(window), XCB_EVENT_MASK_NO_EVENT,
	                                                    reinterpret_cast<const char *>(&event))));
	xcb_disconnect(conn);
}

// The fixture that starts the run's Wine writes the environment it made.
std::vector<std::string> wine_env()
{
	std::vector<std::string> env;
	std::ifstream in(WINE_FIXTURE_DIR "/env");
	for (std::string line; std::getline(in, line);)
		env.push_back(line);
	return env;
}

Options wine_options(Options opts)
{
	auto env = wine_env();
	opts.env.insert(opts.env.end(), env.begin(), env.end());
	opts.unset_env.push_back("TMPDIR");
	return opts;
}

Result run_wine(std::vector<std::string> args, Options opts, Seconds timeout)
{
	args.insert(args.begin(), "wine");
	return run(args, wine_options(opts), timeout);
}

static std::string wine_env_value(const std::string &name)
{
	for (const auto &e : wine_env())
		if (e.compare(0, name.size() + 1, name + "=") == 0)
			return e.substr(name.size() + 1);
	return "";
}

bool close_window(const std::string &display, unsigned long window,
                  const std::function<bool()> &ended, Seconds timeout)
{
	auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
	while (Clock::now() < deadline) {
		send_delete_window(display, window);
		if (wait_for(ended, std::min<Seconds>(2s, deadline - Clock::now())))
			return true;
	}
	return ended();
}

std::string wine_prefix() { return wine_env_value("WINEPREFIX"); }
std::string wine_display() { return wine_env_value("DISPLAY"); }

std::string windows_path(const std::string &unix_path)
{
	std::string w = "Z:" + unix_path;
	for (char &c : w)
		if (c == '/')
			c = '\\';
	return w;
}

} // namespace support
