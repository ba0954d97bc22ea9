// compositor_standin SOCKET [FLAG...]
// A Wayland compositor of the tests' own, on libwayland-server, for what a
// real compositor will not do on purpose. It listens on SOCKET in
// XDG_RUNTIME_DIR and offers wl_output globals and wlroots'
// zwlr_output_power_manager_v1, whose power objects tell each output's
// mode, and misbehaves as its flags say:
//
//   --modes LIST           the outputs and their modes, one item each, split
//                          by commas: off, on, or any number (outside the
//                          protocol's 0 and 1); COUNT*MODE stands for COUNT
//                          such outputs ("300*off"); "" is no output.
//                          Without it, one output, on.
//   --manager-version N    the manager's version (the protocol knows 1)
//   --no-manager           no power manager at all
//   --lockable             ext_session_lock_manager_v1 as well, a bare
//                          global: a compositor that a lock screen can lock
//   --globals N            N unrelated globals besides
//   --refuse N             each output's first N power objects get `failed`,
//                          as while another client held them; later ones get
//                          the mode ("always": every one is refused)
//   --exclusive            as wlroots does, an output's power object goes to
//                          one client at a time, and `failed` to any other
//                          while it lives
//   --remove N             the first N outputs go away as they are first
//                          asked for: global_remove, then `failed`
//   --protocol-error       a protocol error instead of any power object
//   --close                the connection shut instead of any power object
//   --slow SECONDS         each power object's answer comes after SECONDS
//                          (also fractions), the whole compositor waiting
//                          meanwhile; the registry is quick
//   --silent               accepts connections and never reads from them
//
// Says "ready" on stdout once it listens, and "set_mode OUTPUT MODE" for each
// mode a client asks to set (a client that only reads never does). Serves
// until it is ended.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <wayland-server.h>

#include "output_power_protocol.hpp"

struct output {
	struct wl_global *global;
	uint32_t mode;
	int index, asks, removed;
	struct wl_resource *holder;           // the power object that has it, with --exclusive
};

static struct output *outputs;
static int n_outputs, refuse, exclusive, removals, protocol_error, close_connection;
static double slow;

static const struct wl_interface lock_manager_interface = {"ext_session_lock_manager_v1", 1, 0, NULL, 0, NULL};
static const struct wl_interface unrelated_interface = {"unrelated_v1", 1, 0, NULL, 0, NULL};

static void fail(const char *what)
{
	fprintf(stderr, "compositor_standin: %s\n", what);
	exit(1);
}

static void power_set_mode(struct wl_client *, struct wl_resource *resource, uint32_t mode)
{
	struct output *o = (struct output *)wl_resource_get_user_data(resource);
	printf("set_mode %d %u\n", o->index, mode);
	fflush(stdout);
}

static void destroy_request(struct wl_client *, struct wl_resource *resource) { wl_resource_destroy(resource); }

static const struct {
	void (*set_mode)(struct wl_client *, struct wl_resource *, uint32_t);
	void (*destroy)(struct wl_client *, struct wl_resource *);
} power_implementation = {power_set_mode, destroy_request};

static void power_gone(struct wl_resource *resource)
{
	struct output *o = (struct output *)wl_resource_get_user_data(resource);
	if (o->holder == resource)
		o->holder = NULL;
}

enum { power_mode_event = 0, power_failed_event = 1 };

static void get_output_power(struct wl_client *client, struct wl_resource *manager, uint32_t id,
                             struct wl_resource *output_resource)
{
	if (protocol_error) {
		wl_resource_post_error(manager, 0, "refused on purpose");
		return;
	}
	if (close_connection) {
		shutdown(wl_client_get_fd(client), SHUT_RDWR);
		return;
	}
	struct output *o = (struct output *)wl_resource_get_user_data(output_resource);
	struct wl_resource *power = wl_resource_create(client, &zwlr_output_power_v1_interface,
	                                               wl_resource_get_version(manager), id);
	if (!power) {
		wl_client_post_no_memory(client);
		return;
	}
	wl_resource_set_implementation(power, &power_implementation, o, power_gone);
	if (slow > 0) {
		struct timespec t = {(time_t)slow, (long)((slow - (time_t)slow) * 1e9)};
		while (nanosleep(&t, &t) && errno == EINTR)
			;
	}
	if (!o->removed && o->index < removals) {
		o->removed = 1;
		wl_global_remove(o->global);
	}
	int refused = o->removed || (refuse < 0 || o->asks < refuse) || (exclusive && o->holder);
	o->asks++;
	if (refused) {
		wl_resource_post_event(power, power_failed_event);
		return;
	}
	if (exclusive)
		o->holder = power;
	wl_resource_post_event(power, power_mode_event, o->mode);
}

static const struct {
	void (*get_output_power)(struct wl_client *, struct wl_resource *, uint32_t, struct wl_resource *);
	void (*destroy)(struct wl_client *, struct wl_resource *);
} manager_implementation = {get_output_power, destroy_request};

static void bind_manager(struct wl_client *client, void *data, uint32_t version, uint32_t id)
{
	struct wl_resource *r = wl_resource_create(client, (const struct wl_interface *)data, version, id);
	if (!r)
		wl_client_post_no_memory(client);
	else
		wl_resource_set_implementation(r, &manager_implementation, NULL, NULL);
}

static void output_release(struct wl_client *, struct wl_resource *resource) { wl_resource_destroy(resource); }

static const struct wl_output_interface output_implementation = {output_release};

static void bind_output(struct wl_client *client, void *data, uint32_t version, uint32_t id)
{
	struct output *o = (struct output *)data;
	struct wl_resource *r = wl_resource_create(client, &wl_output_interface, version, id);
	if (!r) {
		wl_client_post_no_memory(client);
		return;
	}
	wl_resource_set_implementation(r, &output_implementation, o, NULL);
	char model[32];
	snprintf(model, sizeof model, "output %d", o->index);
	wl_output_send_geometry(r, 0, 0, 300, 200, WL_OUTPUT_SUBPIXEL_UNKNOWN, "standin", model,
	                        WL_OUTPUT_TRANSFORM_NORMAL);
	wl_output_send_mode(r, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, 1920, 1080, 60000);
	if (version >= 2)
		wl_output_send_done(r);
}

// A bare global: bound, it does nothing.
static void bind_bare(struct wl_client *client, void *data, uint32_t version, uint32_t id)
{
	if (!wl_resource_create(client, (const struct wl_interface *)data, version, id))
		wl_client_post_no_memory(client);
}

// Ten thousand globals' announcements take more than a socket's default
// buffer, and libwayland 1.21 drops a client that it cannot write to at
// once: each client's socket gets the largest buffer that it may have.
static void client_created(struct wl_listener *, void *data)
{
	int fd = wl_client_get_fd((struct wl_client *)data), size = 4 << 20;
	if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size))
		setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

static struct wl_listener client_listener = {{NULL, NULL}, client_created};

static uint32_t parse_mode(const char *s)
{
	if (!strcmp(s, "off"))
		return output_power_mode_off;
	if (!strcmp(s, "on"))
		return output_power_mode_on;
	char *end;
	unsigned long n = strtoul(s, &end, 10);
	if (!*s || *end)
		fail("a mode is off, on or a number");
	return (uint32_t)n;
}

static void add_outputs(int count, uint32_t mode)
{
	struct output *more = (struct output *)realloc(outputs, (n_outputs + count) * sizeof *more);
	if (!more)
		fail("out of memory");
	outputs = more;
	for (int i = 0; i < count; i++, n_outputs++)
		outputs[n_outputs] = {NULL, mode, n_outputs, 0, 0, NULL};
}

static void parse_modes(char *list)
{
	for (char *item = strtok(list, ","); item; item = strtok(NULL, ",")) {
		char *star = strchr(item, '*');
		int count = 1;
		if (star) {
			*star = 0;
			count = atoi(item);
			item = star + 1;
		}
		add_outputs(count, parse_mode(item));
	}
}

int main(int argc, char **argv)
{
	if (argc < 2)
		fail("usage: compositor_standin SOCKET [FLAG...]");
	int manager_version = 1, manager = 1, lockable = 0, globals = 0, silent = 0, modes_given = 0;
	for (int i = 2; i < argc; i++) {
		const char *flag = argv[i], *value = i + 1 < argc ? argv[i + 1] : NULL;
		int takes_value = 1;
		if (!strcmp(flag, "--modes") && value) {
			modes_given = 1;
			parse_modes(argv[i + 1]);
		} else if (!strcmp(flag, "--manager-version") && value)
			manager_version = atoi(value);
		else if (!strcmp(flag, "--globals") && value)
			globals = atoi(value);
		else if (!strcmp(flag, "--refuse") && value)
			refuse = !strcmp(value, "always") ? -1 : atoi(value);
		else if (!strcmp(flag, "--remove") && value)
			removals = atoi(value);
		else if (!strcmp(flag, "--slow") && value)
			slow = atof(value);
		else {
			takes_value = 0;
			if (!strcmp(flag, "--no-manager"))
				manager = 0;
			else if (!strcmp(flag, "--lockable"))
				lockable = 1;
			else if (!strcmp(flag, "--exclusive"))
				exclusive = 1;
			else if (!strcmp(flag, "--protocol-error"))
				protocol_error = 1;
			else if (!strcmp(flag, "--close"))
				close_connection = 1;
			else if (!strcmp(flag, "--silent"))
				silent = 1;
			else {
				fprintf(stderr, "compositor_standin: unknown flag or no value: %s\n", flag);
				return 1;
			}
		}
		i += takes_value;
	}
	if (!modes_given)
		add_outputs(1, output_power_mode_on);

	struct wl_display *display = wl_display_create();
	if (!display || wl_display_add_socket(display, argv[1]))
		fail("cannot listen on the socket");
	wl_display_add_client_created_listener(display, &client_listener);
	for (int i = 0; i < globals; i++)
		if (!wl_global_create(display, &unrelated_interface, 1, (void *)&unrelated_interface, bind_bare))
			fail("cannot make a global");
	for (int i = 0; i < n_outputs; i++)
		if (!(outputs[i].global = wl_global_create(display, &wl_output_interface, 3, &outputs[i], bind_output)))
			fail("cannot make an output");
	// The manager's description, with the version it is offered at.
	static struct wl_interface manager_interface = zwlr_output_power_manager_v1_interface;
	manager_interface.version = manager_version;
	if (manager && !wl_global_create(display, &manager_interface, manager_version, &manager_interface, bind_manager))
		fail("cannot make the power manager");
	if (lockable && !wl_global_create(display, &lock_manager_interface, 1, (void *)&lock_manager_interface, bind_bare))
		fail("cannot make the lock manager");

	puts("ready");
	fflush(stdout);
	if (silent)
		for (;;)
			pause();
	wl_display_run(display);
	return 0;
}
