// The console texts radprog and radprog-personality print, as tests expect them byte for byte: the
// banner, the usage, the port's opening and closing, and the personality transfers with their
// blinking mark. The marks are written out here, not worked out again from the program's rule: a
// "*" after the 257th byte of every 512 ("\b*"), wiped after the 512th ("\b ").
#ifndef RADPROG_TESTS_SUPPORT_CONSOLE_TEXTS_H
#define RADPROG_TESTS_SUPPORT_CONSOLE_TEXTS_H

#include <string>

namespace test_support {

inline const std::string kBanner =
    "\nGeneral Purpose 80C52 Flash Programmer Driver v1.3\n\n"
    "       Press any key to abort flashing !!\n\n";
inline const std::string kUsage =
    "usage : radprog file [-X] [/bbbb]\n"
    "where : 'file' is an Intel hex format file.\n"
    "        'X' is the COMM port number to use. (default = 1)\n"
    "        'bbbb' is a 4 digit baud rate. (default = 9600)\n"
    "note  : This program uses rts and dtr to switch the vpp supply\n";
// radprog-personality's banner and usage.
inline const std::string kPersonalityBanner =
    "\nGeneral Purpose 80C52 Personality Keeper v1.3\n\n       Press any key to abort !!\n\n";
inline const std::string kPersonalityUsage =
    "usage : radprog-personality save|compare|restore file [-X] [/bbbb]\n"
    "where : save    reads the radio's personality, twice, into 'file'.\n"
    "        compare tells whether the radio holds the personality in 'file'.\n"
    "        restore writes the personality in 'file' into the radio.\n"
    "        'X' is the COMM port number to use. (default = 1)\n"
    "        'bbbb' is a 4 digit baud rate. (default = 9600)\n"
    "exit  : 0 done (compare: the same), 1 compare: different, 2 not done\n"
    "note  : rts and dtr stay on, so the vpp supply stays off\n";
inline const std::string kOpeningCom1 =
    "The com ports are running out of the serial libraries\nOpening port COM1...\n";
inline const std::string kCannotOpen = "Can not open com port.   Exiting...\n";
inline const std::string kClosingCom1 = "Closing down port COM1\n";
inline const std::string kBeware = "Beware, the personality was not restored\n";
inline const std::string kAwake = "\nRadio is in programming mode\n";
inline const std::string kCannotWake =
    "\rCan not wake up radio to get personality.  Please cycle the radio's power.";
inline const std::string kNotCorrupted = "The eeprom was not corrupted\n";
inline const std::string kRestored = "The eeprom has been restored\n";
inline const std::string kStillCorrupted =
    "The eeprom write has failed.\nThe eeprom is still corrupted\n";
inline const std::string kProgrammed = "\n\nRadio programmed.\n";

// The mark over a whole 6k personality (6144 bytes: twelve periods of 512) and a whole 8k
// one (7968 bytes: fifteen periods and 288 bytes, so the "*" is left on).
inline const std::string kMark6k =
    "\b*\b \b*\b \b*\b \b*\b "
    "\b*\b \b*\b \b*\b \b*\b "
    "\b*\b \b*\b \b*\b \b*\b ";
inline const std::string kMark8k =
    "\b*\b \b*\b \b*\b \b*\b "
    "\b*\b \b*\b \b*\b \b*\b "
    "\b*\b \b*\b \b*\b \b*\b "
    "\b*\b \b*\b \b*\b "
    "\b*";

// The whole progress line of a transfer of a 6k (size 6144) or 8k (7968) personality: the
// message with its three trailing spaces, the mark, and the line-clearing text (46 spaces
// after a download, 37 after a comparison or a restore).
std::string saving(int size);
std::string comparing(int size);
std::string reprogramming(int size);

// Standard error without the result line ("radprog: result: ...", or with the companion's
// name) that every end writes
// last, for tests that check the lines before it. Without a result line at its end, the
// text comes back marked, so that a comparison with it fails.
std::string notes_before_result(const std::string& notes);
// Standard error without its one result line, wherever it stands: the POSIX platform's
// exit may add its own lines after it (console or trace bytes it had to drop). Marked, as
// above, when there is not exactly one.
std::string notes_without_result(const std::string& notes);
// The last line of standard error when it is the result line, its line end dropped; "".
std::string result_line(const std::string& notes);

}  // namespace test_support

#endif
