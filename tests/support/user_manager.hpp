// The user's own service manager, a real `systemd --user`, for a test's
// session, set up as a login on a machine booted with systemd sets it up, but
// private to the test: in a mount namespace of its own (see
// manager_namespace.cpp) whose /run holds /run/systemd/system and
// /run/user/<uid>, where the session's runtime folder is bound; in a cgroup
// of its own, made and delegated as logind makes user@<uid>.service (see
// Cgroup), or, where this process's own cgroup is root's (a console or SSH
// login's session scope), in a scope with delegation that the login's own
// service manager makes; with a login's clean environment and XDG_RUNTIME_DIR at
// /run/user/<uid>. Its units then run in that namespace and cgroup, and
// dbus-user-session's dbus.socket gives the session its bus at
// /run/user/<uid>/bus, the session's runtime folder outside.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"

namespace support {

class UserManager {
public:
	// Starts the manager with HOME `home` and the runtime folder `runtime`,
	// its output in `log`, and waits until it has started up. Throws
	// Unavailable, saying why, where the machine does not permit the
	// namespace or the cgroup.
	UserManager(const std::string &home, const std::string &runtime, const std::string &log,
	            const std::vector<std::string> &extra_env = {});
	// Ends the manager (it stops its units as it ends), then whatever is
	// left in its cgroup.
	~UserManager();
	UserManager(const UserManager &) = delete;
	UserManager &operator=(const UserManager &) = delete;

	// `argv` run in the manager's namespaces, as a program of the user's
	// sees the machine there (a cron job, a login shell).
	std::vector<std::string> inside(const std::vector<std::string> &argv) const;
	pid_t pid() const { return manager->pid; }
	const std::string runtime_dir;        // /run/user/<uid>, in the namespace

private:
	std::unique_ptr<Cgroup> cgroup;
	std::unique_ptr<Process> manager;
};

// What is left of the cgroups of the managers of run `id` and the runs under
// it: their own below this process's cgroup, and their scopes of the
// login's service manager.
std::vector<std::string> manager_cgroups_left(const std::string &id);

} // namespace support
