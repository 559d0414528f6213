// The run-wide values; start-up gives them their initial values at every run.
#include "run/run_state.h"

std::int16_t port_index = 1;
std::int32_t baud_rate = 9600;
const char* hex_file_name = "";
char access_code[6] = {0};
