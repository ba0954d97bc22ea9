// The X server of $DISPLAY: its own saver (the MIT-SCREEN-SAVER extension)
// and xscreensaver's state, a property on the first root window. Asked
// through xcb, loaded when the X server is asked: libxcb for the connection
// and xscreensaver's property, libxcb-screensaver for the X server's own
// saver, which Debian ships apart from libxcb. Without it the X server's
// own saver is not asked; that is no failure, since most desktops keep
// their saver on the bus.
//
// xcb rather than Xlib: Xlib's default error handlers print and exit with
// status 1 on a broken connection, which a caller would read as "running".
// xcb cannot time out, so this runs where the deadline ends it.
#include <errno.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/screensaver.h>
#include "linux_sources.hpp"

#define XCB_CALLS(_) _(xcb_, connect) _(xcb_, connection_has_error) _(xcb_, disconnect) \
	_(xcb_, get_setup) _(xcb_, setup_roots_iterator) _(xcb_, screen_next) \
	_(xcb_, prefetch_extension_data) _(xcb_, get_extension_data) _(xcb_, intern_atom) \
	_(xcb_, intern_atom_reply) _(xcb_, query_tree) _(xcb_, query_tree_reply) \
	_(xcb_, query_tree_children) _(xcb_, get_property) _(xcb_, get_property_reply) \
	_(xcb_, get_property_value)
#define XCB_SCREENSAVER_CALLS(_) _(xcb_, screensaver_id) _(xcb_, screensaver_query_info) \
	_(xcb_, screensaver_query_info_reply)
static struct {
	XCB_CALLS(FIELD)
	XCB_SCREENSAVER_CALLS(FIELD)
} xcb;

// As load: 1, 0 or -1.
static int load_xcb()
{
	int r = load("libxcb.so.1", RTLD_LAZY, &xcb, XCB_CALLS(NAME));
	if (r <= 0)
		return r;
	r = load("libxcb-screensaver.so.0", RTLD_LAZY, &xcb.screensaver_id, XCB_SCREENSAVER_CALLS(NAME));
	if (r <= 0)
		xcb.screensaver_id = NULL;
	return r < 0 ? -1 : 1;
}

static int max(int a, int b) { return a > b ? a : b; }

// The atoms that xscreensaver's state is told in. They are looked up only
// if they exist: interning a new one would change the server's state.
enum { version_atom, status_atom, blank_atom, lock_atom, n_atoms };
static const char *const atom_names[n_atoms] = {"_SCREENSAVER_VERSION", "_SCREENSAVER_STATUS", "BLANK", "LOCK"};

// xscreensaver: item 0 of its status property on the first root window is
// the atom BLANK or LOCK while it is active. The property outlives the
// daemon, so it counts only while a top-level window carries the daemon's
// _SCREENSAVER_VERSION, as xscreensaver-command checks too.
static int ask_xscreensaver(xcb_connection_t *c, xcb_window_t root, xcb_intern_atom_cookie_t atom_c[n_atoms],
                            xcb_query_tree_cookie_t tree_c)
{
	xcb_atom_t atoms[n_atoms];
	for (int i = 0; i < n_atoms; i++) {
		xcb_intern_atom_reply_t *r = xcb.intern_atom_reply(c, atom_c[i], NULL);
		atoms[i] = r ? r->atom : (xcb_atom_t)XCB_ATOM_NONE;
		free(r);
	}
	xcb_atom_t version = atoms[version_atom], status = atoms[status_atom];
	xcb_query_tree_reply_t *tree = xcb.query_tree_reply(c, tree_c, NULL);
	if (!tree)
		return FAILED;
	if (version == XCB_ATOM_NONE || status == XCB_ATOM_NONE) {
		free(tree);
		return ABSENT;
	}

	xcb_get_property_cookie_t status_c = xcb.get_property(c, 0, root, status, XCB_ATOM_INTEGER, 0, 1);
	int n = tree->children_len;
	xcb_window_t *kids = xcb.query_tree_children(tree);
	xcb_get_property_cookie_t version_c[n + 1];
	for (int i = 0; i < n; i++)
		version_c[i] = xcb.get_property(c, 0, kids[i], version, XCB_ATOM_STRING, 0, 0);
	int daemon = 0;
	for (int i = 0; i < n; i++) {
		xcb_get_property_reply_t *p = xcb.get_property_reply(c, version_c[i], NULL);
		daemon |= p && p->type == XCB_ATOM_STRING;
		free(p);
	}
	free(tree);

	xcb_get_property_reply_t *p = xcb.get_property_reply(c, status_c, NULL);
	if (!p)
		return FAILED;
	int result = ABSENT;
	if (daemon) {
		xcb_atom_t state = p->type == XCB_ATOM_INTEGER && p->format == 32 && p->value_len >= 1
			? *(xcb_atom_t *)xcb.get_property_value(p) : (xcb_atom_t)XCB_ATOM_NONE;
		result = state != XCB_ATOM_NONE && (state == atoms[blank_atom] || state == atoms[lock_atom])
			? RUNNING : IDLE;
	}
	free(p);
	return result;
}

// Asks the X server's own saver and xscreensaver, in two round trips after
// the connection's setup, and returns their joint answer.
int ask_x()
{
	int loaded = load_xcb();
	if (loaded <= 0)
		return loaded < 0 ? FAILED : ABSENT;
	// A server that refuses the connection (a stale or foreign cookie, an
	// XAUTHORITY that cannot be read) and a display where nothing listens
	// give the same error, XCB_CONN_ERROR. Only a server that is there
	// gives a reason ("Authorization required, ..."), which libxcb writes to
	// stderr. So stderr becomes a file in memory that nobody else reads,
	// nothing else here writes there, and a byte in it tells a refusal: a
	// server that is there and could not be asked. The file needs no
	// descriptor beyond stderr's own. A socket that could not be made for
	// want of descriptors or memory is a server that could not be asked too.
	int err_file = memfd_create("x-refusal", MFD_CLOEXEC);
	char reason;
	if (err_file < 0 || dup2(err_file, STDERR_FILENO) < 0)
		return FAILED;
	close(err_file);
	int screen_number;
	xcb_connection_t *c = xcb.connect(NULL, &screen_number);
	if (xcb.connection_has_error(c)) {
		int error = errno;
		xcb.disconnect(c);
		return pread(STDERR_FILENO, &reason, 1, 0) == 1 || out_of_resources(error) ? FAILED : ABSENT;
	}
	xcb_screen_iterator_t it = xcb.setup_roots_iterator(xcb.get_setup(c));
	xcb_window_t first_root = it.data->root;
	for (int i = 0; i < screen_number && it.rem; i++)
		xcb.screen_next(&it);

	if (xcb.screensaver_id)
		xcb.prefetch_extension_data(c, xcb.screensaver_id);
	xcb_intern_atom_cookie_t atoms[n_atoms];
	for (int i = 0; i < n_atoms; i++)
		atoms[i] = xcb.intern_atom(c, 1, strlen(atom_names[i]), atom_names[i]);
	xcb_query_tree_cookie_t tree_c = xcb.query_tree(c, first_root);
	const xcb_query_extension_reply_t *ext =
		xcb.screensaver_id ? xcb.get_extension_data(c, xcb.screensaver_id) : NULL;
	int has_ext = ext && ext->present && it.rem;
	xcb_screensaver_query_info_cookie_t info_c;
	if (has_ext)
		info_c = xcb.screensaver_query_info(c, it.data->root);

	int result = ask_xscreensaver(c, first_root, atoms, tree_c);

	// A server without the extension (Xwayland, for one) has no saver of
	// its own to ask, and without libxcb-screensaver it cannot be asked.
	// The extension reports Cycle only for an active saver whose cycle
	// interval has passed, so it counts as running, as On does.
	// Off and Disabled both mean that the server's own saver is not active.
	if (has_ext) {
		xcb_screensaver_query_info_reply_t *info = xcb.screensaver_query_info_reply(c, info_c, NULL);
		if (!info)
			result = max(result, FAILED);
		else if (info->state == XCB_SCREENSAVER_STATE_ON || info->state == XCB_SCREENSAVER_STATE_CYCLE)
			result = RUNNING;
		else
			result = max(result, IDLE);
		free(info);
	}
	xcb.disconnect(c);
	return result;
}
