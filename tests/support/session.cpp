#include "session.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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

std::vector<std::string> without_variables(std::vector<std::string> env,
                                           const std::vector<std::string> &without)
{
	for (const auto &name : without)
		env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string &e) {
			return e.rfind(name + "=", 0) == 0;
		}), env.end());
	return env;
}

std::vector<std::string> with_variables(std::vector<std::string> env, const std::vector<std::string> &more)
{
	std::vector<std::string> names;
	for (const auto &e : more)
		names.push_back(e.substr(0, e.find('=')));
	env = without_variables(env, names);
	env.insert(env.end(), more.begin(), more.end());
	return env;
}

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
	return with_variables(env, extra_env);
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
	opts.env = with_variables(opts.env, more_env);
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
	opts.env = with_variables(without_variables(opts.env, without), more_env);
	Result r = run({LULLPROBE}, opts, 10s);
	EXPECT_EQ(r.out + r.err, "");
	EXPECT_NE(r.status, -1) << "lullprobe hung";
	return exit_code(r.status);
}

} // namespace support
