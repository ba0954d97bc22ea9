// The test run: its id and private environment, its folders, and the
// guardian that cleans up after it (see process.hpp).
#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace support {

const char *const run_variable = "LULLPROBE_TEST_RUN";

namespace {

struct Run {
	std::string id;
	std::vector<std::string> env;
	int guardian = -1;                    // our end of the guardian's pipe
};

// Tells the guardian that a folder is the run's ('+') or gone ('-'), or a
// cgroup ('C', 'c'). A
// pipe takes a write of up to PIPE_BUF bytes whole, so lines never mix.
void tell(int guardian, char what, const std::string &path)
{
	std::string line = what + path + "\n";
	if (guardian >= 0 && write(guardian, line.data(), line.size()) < 0)
		perror("telling the test run's guardian");
}

// Mutter and the X servers hold their displays with lock files that name
// their pid; one that was killed leaves them behind.
void remove_x_locks(const std::vector<ProcessInfo> &ended)
{
	std::error_code ec;
	for (const auto &e : std::filesystem::directory_iterator("/tmp", ec)) {
		std::string name = e.path().filename();
		if (name.rfind(".X", 0) != 0 || name.size() < 8 || name.compare(name.size() - 5, 5, "-lock") != 0)
			continue;
		std::ifstream in(e.path());
		pid_t owner = 0;
		if (!(in >> owner))
			continue;
		for (const auto &p : ended) {
			ProcessInfo now = process_info(owner);
			if (p.pid == owner && (now.state == 0 || now == p)) {
				unlink(e.path().c_str());
				unlink(("/tmp/.X11-unix/X" + name.substr(2, name.size() - 7)).c_str());
			}
		}
	}
}

// The guardian: reads the folders of the run from `in` until the test
// process has gone (the pipe's only writer), then ends what the run left,
// each by its pid, and removes the folders.
[[noreturn]] void guard(int in, const std::string &id)
{
	std::set<std::string> folders, cgroups;
	std::string text;
	char buf[4096];
	for (;;) {
		ssize_t n = read(in, buf, sizeof buf);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		text.append(buf, size_t(n));
		for (size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
			std::string path = text.substr(1, end - 1);
			auto &set = text[0] == 'C' || text[0] == 'c' ? cgroups : folders;
			if (text[0] == '+' || text[0] == 'C')
				set.insert(path);
			else
				set.erase(path);
		}
	}

	std::vector<ProcessInfo> ended;
	for (const auto &c : cgroups) {
		auto in = remove_cgroup(c);
		ended.insert(ended.end(), in.begin(), in.end());
	}
	// What ends may start more as it goes (a bus starting a service, a
	// compositor its X server), so this looks again until none is left.
	for (int round = 0; round < 10; round++) {
		auto left = processes_with([&](const std::string &v) { return of_run(v, id); });
		if (left.empty())
			break;
		end_processes(left, 3s);
		ended.insert(ended.end(), left.begin(), left.end());
	}
	if (!ended.empty()) {
		fprintf(stderr, "the test left %s running; ended them\n", names(ended).c_str());
		remove_x_locks(ended);
	}
	for (const auto &f : folders)
		remove_folder(f);
	_exit(0);
}

std::string random_hex(size_t bytes)
{
	unsigned char b[16];
	if (bytes > sizeof b || getrandom(b, bytes, 0) != ssize_t(bytes))
		throw std::system_error(errno, std::generic_category(), "getrandom");
	std::string hex;
	for (size_t i = 0; i < bytes; i++) {
		char two[3];
		snprintf(two, sizeof two, "%02x", b[i]);
		hex += two;
	}
	return hex;
}

std::string make_folder(const std::string &prefix)
{
	std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
	if (!mkdtemp(tmpl.data()))
		throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
	return tmpl;
}

Run start()
{
	Run run;
	const char *outer = getenv(run_variable);
	run.id = (outer && *outer ? std::string(outer) + "." : "") + random_hex(6);

	int p[2];
	if (pipe2(p, O_CLOEXEC))
		throw std::system_error(errno, std::generic_category(), "pipe");
	pid_t child = fork();
	if (child < 0)
		throw std::system_error(errno, std::generic_category(), "fork");
	if (child == 0) {
		// In a session of its own and no child of ours, so that neither a
		// signal to our process group or session nor one that ends our
		// process tree (as ctest does on a timeout) reaches it. It keeps our
		// stderr for what it has to say, and nothing else of ours.
		setsid();
		if (fork() != 0)
			_exit(0);
		dup2(p[0], 3);
		int null = open("/dev/null", O_RDWR);
		dup2(null, 0);
		dup2(null, 1);
		close_range(4, ~0U, 0);
		// It carries the environment that we started with, so the guardian
		// of a test that started us takes it for one of its run's processes
		// and may signal it; it goes on with its work, and ends by itself.
		for (int sig : {SIGINT, SIGHUP, SIGTERM})
			signal(sig, SIG_IGN);
		guard(3, run.id);
	}
	close(p[0]);
	waitpid(child, nullptr, 0);
	run.guardian = p[1];

	std::string folder = make_folder("lullprobe-run");
	tell(run.guardian, '+', folder);
	for (const char *sub : {"/home", "/tmp", "/run"})
		mkdir((folder + sub).c_str(), 0700);
	run.env = {std::string(run_variable) + "=" + run.id, "HOME=" + folder + "/home", "TMPDIR=" + folder + "/tmp",
	           "XDG_RUNTIME_DIR=" + folder + "/run", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder + "/run/bus"};
	for (const auto &v : run.env)
		setenv(v.substr(0, v.find('=')).c_str(), v.substr(v.find('=') + 1).c_str(), 1);
	for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "DISPLAY",
	                         "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_SESSION_TYPE"})
		unsetenv(name);
	return run;
}

const Run &this_run()
{
	static const Run run = start();
	return run;
}

} // namespace

const std::string &run_id() { return this_run().id; }
const std::vector<std::string> &run_environment() { return this_run().env; }

bool of_run(const std::string &variable, const std::string &id)
{
	std::string marked = std::string(run_variable) + "=" + id;
	return variable == marked || variable.rfind(marked + ".", 0) == 0;
}

// Gives its owner back the folders in `path` that they cannot enter, such
// as those that systemd --user makes in its runtime folder with mode 0
// (systemd/inaccessible/dir), so that they can be emptied and removed.
void open_folders(const std::string &path)
{
	std::error_code ec;
	for (auto e = std::filesystem::recursive_directory_iterator(path, ec);
	     e != std::filesystem::recursive_directory_iterator(); e.increment(ec)) {
		struct stat st;
		if (lstat(e->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
		    (st.st_mode & S_IRWXU) != S_IRWXU)
			chmod(e->path().c_str(), st.st_mode | S_IRWXU);
	}
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

bool remove_folder(const std::string &path)
{
	std::error_code ec;
	for (int tries = 0; tries < 50; tries++) {
		std::filesystem::remove_all(path, ec);
		if (!ec)
			return true;
		if (ec == std::errc::permission_denied)
			open_folders(path);
		usleep(100000);
	}
	std::string left;
	std::error_code ignored;
	for (auto e = std::filesystem::recursive_directory_iterator(path, ignored);
	     e != std::filesystem::recursive_directory_iterator() && left.size() < 500; e.increment(ignored))
		left += " " + e->path().string();
	fprintf(stderr, "cannot remove %s: %s; left in it:%s\n", path.c_str(), ec.message().c_str(),
	        left.empty() ? " nothing" : left.c_str());
	return false;
}

namespace {

// The folders of the cgroup tree at `top`, each before those it holds.
std::vector<std::string> cgroup_folders(const std::string &top)
{
	std::vector<std::string> found;
	std::error_code ec;
	if (!std::filesystem::is_directory(top, ec))
		return found;
	found.push_back(top);
	for (auto e = std::filesystem::recursive_directory_iterator(top, ec);
	     e != std::filesystem::recursive_directory_iterator(); e.increment(ec))
		if (e->is_directory(ec))
			found.push_back(e->path());
	return found;
}

bool is_filesystem(const char *path, long type)
{
	struct statfs fs;
	return statfs(path, &fs) == 0 && fs.f_type == type;
}

} // namespace

std::vector<ProcessInfo> remove_cgroup(const std::string &top)
{
	std::vector<ProcessInfo> ended;
	// What ends may start more as it goes (a service manager stopping its
	// units), so this looks again until none is left.
	for (int round = 0; round < 10; round++) {
		std::vector<ProcessInfo> in;
		for (const auto &folder : cgroup_folders(top)) {
			std::ifstream procs(folder + "/cgroup.procs");
			for (pid_t pid; procs >> pid;)
				if (ProcessInfo p = process_info(pid); alive(p))
					in.push_back(p);
		}
		if (in.empty())
			break;
		end_processes(in, 3s);
		ended.insert(ended.end(), in.begin(), in.end());
	}
	// A cgroup goes only once it is empty; its last process may still be
	// on its way out.
	auto folders = cgroup_folders(top);
	for (auto f = folders.rbegin(); f != folders.rend(); ++f) {
		int tries = 0;
		while (rmdir(f->c_str()) && errno == EBUSY && ++tries < 50)
			usleep(100000);
		if (access(f->c_str(), F_OK) == 0)
			fprintf(stderr, "cannot remove the cgroup %s: %s\n", f->c_str(), strerror(errno));
	}
	return ended;
}

std::vector<std::string> own_cgroups() { return cgroups_of(getpid()); }

std::vector<std::string> cgroups_of(pid_t pid)
{
	// As systemd tells which hierarchies it uses: the unified one alone at
	// /sys/fs/cgroup, or a tmpfs there with name=systemd in systemd/ and, on
	// a hybrid machine, the unified one in unified/ too.
	std::vector<std::pair<std::string, std::string>> hierarchies;   // mount, /proc/self/cgroup's field
	if (is_filesystem("/sys/fs/cgroup", CGROUP2_SUPER_MAGIC))
		hierarchies = {{"/sys/fs/cgroup", ""}};
	else if (is_filesystem("/sys/fs/cgroup/systemd", CGROUP_SUPER_MAGIC)) {
		hierarchies = {{"/sys/fs/cgroup/systemd", "name=systemd"}};
		if (is_filesystem("/sys/fs/cgroup/unified", CGROUP2_SUPER_MAGIC))
			hierarchies.emplace_back("/sys/fs/cgroup/unified", "");
	}
	if (hierarchies.empty())
		throw Unavailable("no cgroup hierarchy that systemd could use is mounted at /sys/fs/cgroup");
	// Lines of "ID:CONTROLLERS:PATH".
	std::map<std::string, std::string> own;
	std::ifstream in("/proc/" + std::to_string(pid) + "/cgroup");
	for (std::string line; std::getline(in, line);) {
		size_t a = line.find(':'), b = line.find(':', a + 1);
		if (a != std::string::npos && b != std::string::npos)
			own[line.substr(a + 1, b - a - 1)] = line.substr(b + 1);
	}
	std::vector<std::string> folders;
	for (const auto &[mount, field] : hierarchies)
		folders.push_back(mount + (own[field] == "/" ? "" : own[field]));
	return folders;
}

Cgroup::Cgroup(const std::string &name)
{
	for (const auto &base : own_cgroups()) {
		tops.push_back(base + "/" + name.substr(0, name.find('/')));
		paths.push_back(base + "/" + name);
		tell(this_run().guardian, 'C', tops.back());
		std::error_code ec;
		std::filesystem::create_directories(paths.back(), ec);
		if (ec) {
			for (const auto &top : tops)
				remove_cgroup(top);
			throw Unavailable("cannot make a cgroup in " + base + ", this process's own (" + ec.message() + ")");
		}
	}
}

Cgroup::Cgroup(const std::vector<std::string> &folders) : paths(folders), tops(folders)
{
	for (const auto &top : tops)
		tell(this_run().guardian, 'C', top);
}

Cgroup::~Cgroup()
{
	for (const auto &top : tops) {
		remove_cgroup(top);
		if (access(top.c_str(), F_OK) != 0)
			tell(this_run().guardian, 'c', top);
	}
}

TempDir::TempDir(const std::string &prefix) : path(make_folder(prefix))
{
	tell(this_run().guardian, '+', path);
}

TempDir::~TempDir()
{
	if (remove_folder(path))
		tell(this_run().guardian, '-', path);
}

} // namespace support
