#include "user_manager.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

namespace support {

namespace {

// "lullprobe-<run>-<n>", the run's id with dashes for dots, so that a run
// under another has a name under the other's; its own cgroups are
// NAME.slice/user@<uid>.service, a scope of the login's manager NAME.scope.
std::string cgroup_name()
{
	static int made;
	std::string id = run_id();
	std::replace(id.begin(), id.end(), '.', '-');
	return "lullprobe-" + id + "-" + std::to_string(made++);
}

// The folders of `scope` in `pid`'s cgroups, once `pid` is in it (or below).
std::vector<std::string> scope_folders(pid_t pid, const std::string &scope)
{
	std::vector<std::string> folders;
	for (const auto &f : cgroups_of(pid)) {
		size_t at = (f + "/").find("/" + scope + "/");
		if (at == std::string::npos)
			return {};
		folders.push_back(f.substr(0, at + 1 + scope.size()));
	}
	return folders;
}


} // namespace

UserManager::UserManager(const std::string &home, const std::string &runtime, const std::string &log,
                         const std::vector<std::string> &extra_env)
	: runtime_dir("/run/user/" + std::to_string(getuid()))
{
	// PipeWire's units start at once for any user but root, and would keep
	// the manager busy with sound that no test wants.
	std::string units = home + "/.config/systemd/user";
	std::filesystem::create_directories(units);
	for (const char *unit : {"pipewire.socket", "pipewire.service", "pipewire-pulse.socket",
	                         "pipewire-pulse.service", "wireplumber.service"})
		std::filesystem::create_symlink("/dev/null", units + "/" + unit);

	const passwd *pw = getpwuid(getuid());
	std::string user = pw ? pw->pw_name : std::to_string(getuid());
	Options opts;
	opts.clean_env = true;
	opts.env = {"HOME=" + home, "USER=" + user, "LOGNAME=" + user, "SHELL=/bin/sh", "LANG=C.UTF-8",
	            "XDG_RUNTIME_DIR=" + runtime_dir};
	opts.env.insert(opts.env.end(), extra_env.begin(), extra_env.end());
	opts.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "TMPDIR"};
	opts.out_file = opts.err_file = log;
	std::vector<std::string> argv = {MANAGER_NAMESPACE, runtime};
	std::string name = cgroup_name(), scope, own_cgroup_fails;
	try {
		cgroup = std::make_unique<Cgroup>(name + ".slice/user@" + std::to_string(getuid()) + ".service");
		argv.insert(argv.end(), cgroup->paths.begin(), cgroup->paths.end());
	} catch (const Unavailable &e) {
		if (getuid() == 0)
			throw;
		// A console or SSH login runs in its session's scope, which is
		// root's. What logind delegates to the user is user@<uid>.service,
		// where the login's own service manager makes the test's manager a
		// delegated scope. It finds that manager through the login's
		// runtime folder, the XDG_RUNTIME_DIR above; systemd-run execs the
		// manager once it is in the scope.
		own_cgroup_fails = e.what();
		scope = name + ".scope";
		argv.insert(argv.begin(), {"systemd-run", "--user", "--scope", "--quiet", "--collect",
		                           "--property=Delegate=yes", "--unit=" + scope, "--"});
	}
	argv.insert(argv.end(), {"--", "/lib/systemd/systemd", "--user"});
	manager = std::make_unique<Process>(argv, opts);
	if (!scope.empty()) {
		std::vector<std::string> folders;
		wait_for([&] { return !(folders = scope_folders(manager->pid, scope)).empty() || !manager->running(); },
		         60s);
		if (folders.empty()) {
			std::string says = read_file(log);
			while (!says.empty() && says.back() == '\n')
				says.pop_back();
			manager->signal(SIGKILL);
			manager->wait(5s);
			throw Unavailable(own_cgroup_fails + ", and no service manager of a login (user@" +
			                  std::to_string(getuid()) + ".service, which logind starts at login) made a "
			                  "delegated scope for it" + (says.empty() ? std::string() : ": " + says));
		}
		cgroup = std::make_unique<Cgroup>(folders);
	}

	// Up once its start-up jobs are done ("running", or "degraded" where a
	// unit of the machine's failed).
	Options ask;
	ask.clean_env = true;
	ask.env = {"XDG_RUNTIME_DIR=" + runtime_dir};
	std::string state;
	bool up = wait_for([&] {
		if (!manager->running())
			return true;
		Result r = run(inside({"systemctl", "--user", "is-system-running", "--wait"}), ask, 60s);
		state = r.out + r.err;
		while (!state.empty() && state.back() == '\n')
			state.pop_back();
		return r.out == "running\n" || r.out == "degraded\n";
	}, 60s);
	if (!manager->running()) {
		int status = manager->wait(1s);
		if (exit_code(status) == 77)
			throw Unavailable(read_file(log));
		throw std::runtime_error("systemd --user ended (" + describe(status) + "):\n" + read_file(log));
	}
	// systemctl says "offline" without asking where /run/systemd/system is
	// missing (as it is, outside, until the manager's namespace is made) or
	// where it is not in the root of PID 1 (in a chroot): it talks to no
	// manager there. Only the second lasts.
	if (!up && state == "offline")
		throw std::runtime_error("systemd --user runs, but systemctl answers \"offline\" without asking it: "
		                         "this process is not in the root of PID 1 (a chroot), where systemctl talks to "
		                         "no service manager");
	if (!up)
		throw std::runtime_error("systemd --user did not start up (systemctl is-system-running: " + state +
		                         "); its log:\n" + read_file(log));
}

UserManager::~UserManager()
{
	manager->signal(SIGTERM);
	manager->wait(20s);
}

std::vector<std::string> UserManager::inside(const std::vector<std::string> &argv) const
{
	// Entering a mount namespace sets the root to the namespace's own: in a
	// chroot, the manager's root is taken back, and our working folder.
	std::vector<std::string> all = {"nsenter", "--target=" + std::to_string(manager->pid), "--mount", "--root",
	                                "--wd=" + std::filesystem::current_path().string()};
	if (getuid() != 0)
		all.insert(all.end(), {"--user", "--preserve-credentials"});
	all.push_back("--");
	all.insert(all.end(), argv.begin(), argv.end());
	return all;
}

std::vector<std::string> manager_cgroups_left(const std::string &id)
{
	std::string prefix = "lullprobe-" + id + "-";
	std::replace(prefix.begin(), prefix.end(), '.', '-');
	std::vector<std::string> left;
	std::vector<std::string> own;
	try {
		own = own_cgroups();
	} catch (const Unavailable &) {
	}
	std::error_code ec;
	for (const auto &folder : own)
		for (const auto &e : std::filesystem::directory_iterator(folder, ec))
			if (e.is_directory() && e.path().filename().string().rfind(prefix, 0) == 0)
				left.push_back(e.path());
	// The login's service manager, where there is one, lists its scopes.
	Options ask;
	ask.clean_env = true;
	ask.env = {"XDG_RUNTIME_DIR=/run/user/" + std::to_string(getuid())};
	Result r = run({"systemctl", "--user", "list-units", "--all", "--plain", "--no-legend", "--type=scope",
	                prefix + "*"}, ask, 30s);
	std::istringstream units(exit_code(r.status) == 0 ? r.out : "");
	for (std::string unit; units >> unit; units.ignore(std::numeric_limits<std::streamsize>::max(), '\n'))
		left.push_back("the login's " + unit);
	return left;
}

} // namespace support
