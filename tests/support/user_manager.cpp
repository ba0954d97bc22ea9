#include "user_manager.hpp"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace support {

namespace {

std::string cgroup_name()
{
	static int made;
	std::string id = run_id();
	std::replace(id.begin(), id.end(), '.', '-');
	return "lullprobe-" + id + "-" + std::to_string(made++) + ".slice/user@" + std::to_string(getuid()) +
	       ".service";
}

std::string file_text(const std::string &path)
{
	std::ifstream in(path);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

UserManager::UserManager(const std::string &home, const std::string &runtime, const std::string &log,
                         const std::vector<std::string> &extra_env)
	: runtime_dir("/run/user/" + std::to_string(getuid())), cgroup(cgroup_name())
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
	argv.insert(argv.end(), cgroup.paths.begin(), cgroup.paths.end());
	argv.insert(argv.end(), {"--", "/lib/systemd/systemd", "--user"});
	manager = std::make_unique<Process>(argv, opts);

	// Up once its start-up jobs are done ("running", or "degraded" where a
	// unit of the machine's failed).
	Options ask;
	ask.clean_env = true;
	ask.env = {"XDG_RUNTIME_DIR=" + runtime_dir};
	bool up = wait_for([&] {
		if (!manager->running())
			return true;
		Result r = run(inside({"systemctl", "--user", "is-system-running", "--wait"}), ask, 60s);
		return r.out == "running\n" || r.out == "degraded\n";
	}, 60s);
	if (!manager->running()) {
		int status = manager->wait(1s);
		if (exit_code(status) == 77)
			throw Unavailable(file_text(log));
		throw std::runtime_error("systemd --user ended (" + describe(status) + "):\n" + file_text(log));
	}
	if (!up)
		throw std::runtime_error("systemd --user did not start up:\n" + file_text(log));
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

} // namespace support
