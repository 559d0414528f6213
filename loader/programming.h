// Programming the radio's flash part from the HEX file through the loader.
#ifndef RADPROG_LOADER_PROGRAMMING_H
#define RADPROG_LOADER_PROGRAMMING_H

// Checks the whole file, zeroes and erases the part, programs every record and returns
// after "Radio programmed."; every failure ends the run through shut_down.
void program_flash_part();

#endif
