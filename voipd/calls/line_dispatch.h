// Option dispatch: what the user does with a call waiting while another
// is connected (answer and hold it, refuse it, let it wait, end the
// current call and answer it, hold the current call and answer it).
#pragma once

int on_connected_dispatching_keep_hold(void *l);
int on_connected_dispatching_keep_reject(void *l);
int on_connected_dispatching_keep_wait(void *l);
int on_connected_dispatching_drop_answer(void *l);
int on_connected_dispatching_hold_answer(void *l);
// 100 ms after keep_hold answered the waiting call: it is put on hold.
int dispatching_holding(void *l);
