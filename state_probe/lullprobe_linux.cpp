// lullprobe: exit status 1 while a screen saver runs, 0 while none runs,
// 2 when the X server cannot tell. Prints nothing; arguments are ignored.
//
// xcb rather than Xlib: Xlib's default error handlers print and exit with
// status 1 on a broken connection, which a caller would read as "running".
#include <stdlib.h>
#include <xcb/xcb.h>
#include <xcb/screensaver.h>

int main()
{
	int screen_number;
	xcb_connection_t *conn = xcb_connect(NULL, &screen_number);
	if (xcb_connection_has_error(conn))
		return 2;

	int status = 2;
	const xcb_query_extension_reply_t *ext = xcb_get_extension_data(conn, &xcb_screensaver_id);
	xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
	for (int i = 0; i < screen_number && it.rem; i++)
		xcb_screen_next(&it);

	if (ext && ext->present && it.rem) {
		xcb_screensaver_query_info_reply_t *info = xcb_screensaver_query_info_reply(
			conn, xcb_screensaver_query_info(conn, it.data->root), NULL);
		if (info) {
			// The extension reports Cycle only for an active saver whose
			// cycle interval has passed, so it counts as running, as On
			// does. Off and Disabled both mean that no saver is active.
			status = info->state == XCB_SCREENSAVER_STATE_ON ||
			         info->state == XCB_SCREENSAVER_STATE_CYCLE;
			free(info);
		}
	}
	xcb_disconnect(conn);
	return status;
}
