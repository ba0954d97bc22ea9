#include "session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace support {

namespace {

const char *const system_bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@PATH@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
)";

// Accessibility stays out of the sessions: a GTK 3 program (mate and
// cinnamon's savers, GNOME Shell through ATK) would otherwise ask the bus
// to start at-spi, which is no child of the test and keeps its socket in the
// session's folder. NO_AT_BRIDGE is read by ATK's bridge, GTK_A11Y by GTK 4;
// Qt 5 joins an accessibility bus only if one is there already.
const std::vector<std::string> no_accessibility = {"NO_AT_BRIDGE=1", "GTK_A11Y=none"};

// Starts a bus daemon and waits until it prints its address.
std::unique_ptr<Process> start_bus(std::vector<std::string> argv, const Options &opts)
{
	argv.insert(argv.begin(), "dbus-daemon");
	argv.insert(argv.end(), {"--nofork", "--nopidfile", "--print-address=1"});
	auto bus = std::make_unique<Process>(argv, opts);
	if (bus->read_out(1, 30s).find('\n') == std::string::npos)
		throw std::runtime_error("dbus-daemon did not start: " + bus->err);
	return bus;
}

// A new MIT-MAGIC-COOKIE-1 for `display` in the authority file `file`.
void add_cookie(const std::string &file, const std::string &display, const std::string &cookie)
{
	Result r = run({"xauth", "-f", file, "add", display, ".", cookie});
	if (exit_code(r.status) != 0)
		throw std::runtime_error("xauth failed: " + r.err);
}

} // namespace

Session::Session(const SessionSetup &setup)
{
	std::vector<std::string> xvfb_args = setup.xvfb_args;
	std::string cookie;
	if (setup.x_server && setup.x_authority) {
		// The server takes every cookie in the file it is given; a client
		// looks for one under the display's own name, known once it runs.
		std::ifstream random("/dev/urandom", std::ios::binary);
		for (int i = 0; i < 16; i++) {
			char hex[3];
			snprintf(hex, sizeof hex, "%02x", (unsigned char)random.get());
			cookie += hex;
		}
		xauthority = dir.path + "/Xauthority";
		add_cookie(xauthority, ":0", cookie);
		xvfb_args.insert(xvfb_args.end(), {"-auth", xauthority});
	}
	if (setup.x_server)
		x = std::make_unique<Xvfb>(xvfb_args);
	if (!cookie.empty())
		add_cookie(xauthority, x->display, cookie);
	std::filesystem::create_directories(home);
	std::filesystem::create_directories(runtime);
	std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
	// The buses pass their environment on to the services they start.
	Options opts;
	opts.clean_env = true;
	opts.env = no_accessibility;
	opts.env.insert(opts.env.end(), {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime,
	                                 "DBUS_SESSION_BUS_ADDRESS=" + bus_address});
	if (setup.user_manager) {
		manager = std::make_unique<UserManager>(home, runtime, dir.path + "/manager.log", no_accessibility);
		// A session's own programs are the bus's first clients, and start
		// it, long before anything asks lullprobe; the manager joins it once
		// it runs.
		if (!wait_for([&] { return owned("org.freedesktop.systemd1"); }, 30s))
			throw std::runtime_error("systemd --user is not on its socket-activated bus");
	} else
		bus = start_bus({"--session", "--address=" + bus_address}, opts);
	if (setup.system_bus) {
		std::string socket = dir.path + "/system_bus", config = system_bus_config;
		config.replace(config.find("@PATH@"), 6, socket);
		std::ofstream(dir.path + "/system.conf") << config;
		system_bus = start_bus({"--config-file=" + dir.path + "/system.conf"}, opts);
		system_bus_address = "unix:path=" + socket;
	}
}

Session::~Session()
{
	while (!daemons.empty()) {
		stop(*daemons.back(), 2s);
		daemons.pop_back();
	}
	manager.reset();
	for (auto *b : {&system_bus, &bus})
		if (*b)
			stop(**b, 2s);
	// What the buses started (at-spi, the GNOME forwarder, ...) and what the
	// daemons left is no child of ours, and may still write in the folder:
	// each ends, by its pid, before the folder goes, and then the X server.
	const std::string folder = dir.path + "/";
	for (int round = 0; round < 3; round++) {
		auto left = processes_with([&](const std::string &v) { return v.find(folder) != std::string::npos; });
		if (left.empty())
			break;
		end_processes(left, 5s);
	}
}

std::vector<std::string> Session::env() const
{
	std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + home,
	                                "XDG_RUNTIME_DIR=" + runtime};
	env.insert(env.end(), no_accessibility.begin(), no_accessibility.end());
	if (x)
		env.push_back("DISPLAY=" + x->display);
	if (!xauthority.empty())
		env.push_back("XAUTHORITY=" + xauthority);
	// Without a private system bus, one on which nothing listens: never the
	// machine's own, whose logind would tell lullprobe of the person's lock.
	env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" +
	              (system_bus_address.empty() ? "unix:path=" + dir.path + "/no_system_bus" : system_bus_address));
	env.insert(env.end(), extra_env.begin(), extra_env.end());
	return env;
}

Options Session::options() const
{
	Options opts;
	opts.clean_env = true;
	opts.env = env();
	return opts;
}

Process &Session::start(const std::vector<std::string> &argv, const std::vector<std::string> &more_env)
{
	Options opts = options();
	opts.env.insert(opts.env.end(), more_env.begin(), more_env.end());
	opts.out_file = opts.err_file = dir.path + "/" + std::to_string(daemons.size()) + ".log";
	daemons.push_back(std::make_unique<Process>(argv, opts));
	return *daemons.back();
}

std::string Session::log(const Process &daemon) const
{
	for (size_t i = 0; i < daemons.size(); i++)
		if (daemons[i].get() == &daemon) {
			std::ifstream in(dir.path + "/" + std::to_string(i) + ".log");
			return std::string(std::istreambuf_iterator<char>(in), {});
		}
	return daemon.out + daemon.err;
}

void Session::stop(Process &daemon, Seconds grace)
{
	daemon.signal(SIGCONT);
	daemon.signal(SIGTERM);
	daemon.wait(grace);                  // which kills it when the grace is over
}

Process &Session::standin(const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {SAVER_STANDIN};
	argv.insert(argv.end(), args.begin(), args.end());
	return serve(argv);
}

Process &Session::serve(const std::vector<std::string> &argv)
{
	daemons.push_back(std::make_unique<Process>(argv, options()));
	Process &p = *daemons.back();
	if (p.read_out(6, 30s) != "ready\n")
		throw std::runtime_error(argv.at(0) + " " + argv.at(argv.size() > 1) + " did not start: " + p.err);
	return p;
}

int Session::command(const std::vector<std::string> &argv) const
{
	return exit_code(run(argv, options()).status);
}

bool Session::owned(const std::string &name, bool system) const
{
	Result r = run({"dbus-send", system ? "--system" : "--session", "--print-reply",
	                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
	                "org.freedesktop.DBus.NameHasOwner", "string:" + name}, options());
	return r.out.find("boolean true") != std::string::npos;
}

std::string Session::call_error(const std::string &dest, const std::string &path,
                                const std::string &interface, const std::string &method) const
{
	Result r = run({"dbus-send", "--session", "--print-reply", "--reply-timeout=5000", "--dest=" + dest,
	                path, interface + "." + method}, options());
	if (exit_code(r.status) == 0)
		return "";
	size_t at = r.err.find("Error ");
	return at == std::string::npos ? r.err : r.err.substr(at + 6, r.err.find(':', at) - at - 6);
}

pid_t Session::owner_pid(const std::string &name) const
{
	Result r = run({"busctl", "--user", "--timeout=5", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
	                "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s", name}, options());
	return r.out.rfind("u ", 0) == 0 ? atoi(r.out.c_str() + 2) : 0;
}

std::string Session::get_active(const std::string &dest, const std::string &path,
                                const std::string &interface) const
{
	Result r = run({"busctl", "--user", "--auto-start=no", "--timeout=5", "call", dest, path,
	                interface, "GetActive"}, options());
	if (r.out == "b true\n")
		return "true";
	if (r.out == "b false\n")
		return "false";
	return r.out + r.err;
}

int Session::probe(const std::vector<std::string> &without, const std::vector<std::string> &more_env) const
{
	return run_probe({LULLPROBE}, without, more_env);
}

int Session::run_probe(const std::vector<std::string> &argv, const std::vector<std::string> &without,
                       const std::vector<std::string> &more_env) const
{
	Options opts = options();
	opts.unset_env = without;
	opts.env.insert(opts.env.end(), more_env.begin(), more_env.end());
	Result r = run(argv, opts, 10s);
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_NE(r.status, -1) << "lullprobe hung";
	return exit_code(r.status);
}

int Session::probe_isolated(const Isolation &isolation, const std::vector<std::string> &without,
                            const std::vector<std::string> &more_env) const
{
	Options opts = options();
	opts.unset_env = without;
	opts.env.insert(opts.env.end(), more_env.begin(), more_env.end());
	std::vector<std::string> argv = {ISOLATE};
	if (!isolation.run_user.empty())
		argv.insert(argv.end(), {"--run-user", isolation.run_user});
	if (isolation.foreign)
		argv.push_back("--foreign");
	for (const auto &file : isolation.hidden)
		argv.insert(argv.end(), {"--hide", file});
	argv.push_back("--");
	for (const auto &arg : emulated({LULLPROBE}))
		argv.push_back(arg);
	Result r = run(argv, opts, 10s);
	if (exit_code(r.status) == not_permitted) {
		refused = r.err;
		return not_permitted;
	}
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_NE(r.status, -1) << "lullprobe hung";
	return exit_code(r.status);
}

int Session::probe_as_cron_job(const std::vector<std::string> &more_env) const
{
	std::vector<std::string> without;
	for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY", "XAUTHORITY",
	                         "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
		if (std::none_of(more_env.begin(), more_env.end(),
		                 [&](const std::string &e) { return e.rfind(name + std::string("="), 0) == 0; }))
			without.push_back(name);
	if (manager)
		return run_probe(manager->inside({LULLPROBE}), without, more_env);
	return probe_isolated({runtime, {}}, without, more_env);
}

} // namespace support
