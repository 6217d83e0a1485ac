#include "runtime_state.h"
#include "orvik_api.h"

APP_INIT_DATA aid;
ORVIK_STATUS orvik_status;

int orvik_get_init_data(APP_INIT_DATA& a) {
    a = aid;
    return 0;
}

int orvik_get_init_data_p(APP_INIT_DATA* a) {
    *a = aid;
    return 0;
}
