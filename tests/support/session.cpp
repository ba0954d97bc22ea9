#include "session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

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

} // namespace

Session::Session(const SessionSetup &setup)
{
	if (setup.x_server)
		x = std::make_unique<Xvfb>(setup.xvfb_args);
	std::filesystem::create_directories(home);
	std::filesystem::create_directories(runtime);
	std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
	Options opts;
	opts.clean_env = true;
	opts.env = {"HOME=" + home};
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
}

std::vector<std::string> Session::env() const
{
	std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address, "HOME=" + home,
	                                "XDG_RUNTIME_DIR=" + runtime};
	if (x)
		env.push_back("DISPLAY=" + x->display);
	if (!system_bus_address.empty())
		env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_address);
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
	daemons.push_back(std::make_unique<Process>(argv, options()));
	Process &p = *daemons.back();
	if (p.read_out(6, 30s) != "ready\n")
		throw std::runtime_error("stand-in " + args.at(0) + " did not start: " + p.err);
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
	Options opts = options();
	opts.unset_env = without;
	opts.env.insert(opts.env.end(), more_env.begin(), more_env.end());
	Result r = run({LULLPROBE}, opts, 10s);
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_NE(r.status, -1) << "lullprobe hung";
	return exit_code(r.status);
}

} // namespace support
