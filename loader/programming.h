// Programming the radio's flash part from the checked store through the loader.
#ifndef RADPROG_LOADER_PROGRAMMING_H
#define RADPROG_LOADER_PROGRAMMING_H

// Zeroes and erases the part, programs every stored record in file order and returns after
// "Radio programmed."; every failure ends the run through shut_down. A keystroke waiting
// before a command (zero, erase, each send of a record) cancels the run instead. Precondition:
// check_hex_file has filled the store.
void program_flash_part();

#endif
