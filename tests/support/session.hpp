// A private desktop session for lullprobe's tests: an Xvfb (unless the
// session has no X server of its own), a session bus on the standard session
// configuration (so that Debian's activation files are in effect), or the
// socket-activated one of a real systemd --user when asked for, a private
// system bus when asked for, and a HOME and XDG_RUNTIME_DIR of its own.
// Daemons and commands get only this session's environment, and end, each
// by its own process id, before the buses do; then whatever else names the
// session's folder in its environment (what the buses started), then the
// folder, then the X server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "user_manager.hpp"

namespace support {

struct SessionSetup {
	bool x_server = true;                 // an Xvfb of its own, named by DISPLAY
	std::vector<std::string> xvfb_args;
	bool system_bus = false;              // a private bus, named by DBUS_SYSTEM_BUS_ADDRESS
	bool x_authority = false;             // the X server takes only clients with the
	                                      // cookie in the file XAUTHORITY names
	bool user_manager = false;            // a real systemd --user (see UserManager), whose
	                                      // socket-activated bus is the session's; throws
	                                      // Unavailable where it cannot run
};

class Session {
public:
	explicit Session(const SessionSetup &setup = {});
	~Session();                           // daemons last started first, then the rest
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;

	std::vector<std::string> env() const;
	Options options() const;

	// Starts a daemon with this session's environment and `extra_env`; its
	// output goes to log(daemon).
	Process &start(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {});
	std::string log(const Process &daemon) const;
	// Ends a daemon: SIGTERM, then SIGKILL if it is still there after `grace`.
	void stop(Process &daemon, Seconds grace = 5s);

	// A stand-in saver (saver_standin) that owns `name` once this returns.
	Process &standin(const std::vector<std::string> &args);
	// Any stand-in: started like a daemon, and on the bus once it says
	// "ready".
	Process &serve(const std::vector<std::string> &argv);

	int command(const std::vector<std::string> &argv) const;
	bool owned(const std::string &name, bool system = false) const;
	// The error name that a call is answered with, or "" when it is
	// answered; the bus may start `dest` for it.
	std::string call_error(const std::string &dest, const std::string &path, const std::string &interface,
	                       const std::string &method) const;
	// The process that owns `name` on the session bus, or 0.
	pid_t owner_pid(const std::string &name) const;
	pid_t bus_pid() const { return bus ? bus->pid : 0; }
	// The answer of `dest`'s own GetActive, asked without starting anything:
	// "true", "false", or what busctl said instead.
	std::string get_active(const std::string &dest, const std::string &path,
	                       const std::string &interface) const;

	// Runs lullprobe in this session, less the variables in `without` and
	// with `extra_env`, and checks that it printed nothing and ended in good
	// time (it gives up on a source after 0.9 s; the limit here only
	// catches a hang). Returns its exit code.
	int probe(const std::vector<std::string> &without = {},
	          const std::vector<std::string> &extra_env = {}) const;

	// probe(), in a mount namespace of its own (support/isolate) that shows
	// lullprobe what the machine must not: `run_user` at /run/user/<uid>,
	// over a tmpfs that hides the machine's own folders (unless empty),
	// shown as another user's folder if `foreign`, and the `hidden` files as
	// /dev/null, as if their package were not installed. Returns
	// not_permitted where the machine does not allow such a namespace, and
	// says why in `refused`.
	struct Isolation {
		std::string run_user;
		std::vector<std::string> hidden;
		bool foreign = false;
	};
	static constexpr int not_permitted = 77;
	int probe_isolated(const Isolation &isolation, const std::vector<std::string> &without = {},
	                   const std::vector<std::string> &extra_env = {}) const;
	mutable std::string refused;
	// A probe as a job that cron starts: none of the session's variables,
	// and its bus found in /run/user/<uid> (in the user manager's
	// namespace, where the session has one).
	int probe_as_cron_job(const std::vector<std::string> &extra_env = {}) const;

	std::unique_ptr<Xvfb> x;              // null when the session has no X server
	TempDir dir{"lullprobe-session"};
	std::string home = dir.path + "/home", runtime = dir.path + "/run";
	std::string bus_address = "unix:path=" + runtime + "/bus";
	std::string system_bus_address;       // empty without a system bus
	std::string xauthority;               // empty unless the X server asks for a cookie
	// Further variables of the session, for what it starts and asks from
	// then on: WAYLAND_DISPLAY, an Xwayland's DISPLAY and XAUTHORITY, ...
	std::vector<std::string> extra_env;
	std::unique_ptr<UserManager> manager; // null unless the setup asks for one

private:
	int run_probe(const std::vector<std::string> &argv, const std::vector<std::string> &without,
	              const std::vector<std::string> &more_env) const;
	std::unique_ptr<Process> bus, system_bus;
	std::vector<std::unique_ptr<Process>> daemons;
};

} // namespace support
