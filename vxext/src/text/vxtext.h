/*
 * Small functions on VX strings (UTF-16 code units, a pointer and a length in
 * characters), shared by clustex and jobrun. They need no kernel. Texts are
 * arrays of 16-bit code units; surrogate pairs get no special treatment.
 */
#ifndef VXTEXT_H
#define VXTEXT_H

#include <stdint.h>

#ifdef __cplusplus
#include <cstddef>

/* Reads decimal, or hexadecimal after an 'X'; upper-cases the text in place. */
uint64_t parseNumber(char16_t *text, int32_t length);
/* Code units before the first NUL; NULL gives 0. */
int32_t textLength(const char16_t *text);
bool allCharsAre(char16_t ch, const char16_t *text, int32_t length);
void fillChars(char16_t *buffer, char16_t ch, int32_t count);
void lowerCaseText(char16_t *text, int32_t length);
void upperCaseText(char16_t *text, int32_t length);
char16_t lowerCaseChar(char16_t ch);
char16_t upperCaseChar(char16_t ch);
bool equalsText(const char16_t *a, int32_t aLength, const char16_t *b, int32_t bLength);
bool equalsTextIgnoreCase(const char16_t *a, int32_t aLength, const char16_t *b, int32_t bLength);
/* -2, -1, 0, 1 or 2: 2 apart even ignoring case, 1 apart only in case, 0 equal. */
int32_t compareTextIgnoreCase(const char16_t *a, int32_t aLength, const char16_t *b, int32_t bLength);
int32_t findChar(const char16_t *text, int32_t length, char16_t ch);
int32_t findAnyChar(const char16_t *text, int32_t length, const char16_t *set, int32_t setLength);
int32_t findText(const char16_t *text, int32_t length, const char16_t *needle, int32_t needleLength);
bool isLetterOrDigit(char16_t ch);
/* Mode 'L'/'l', 'R'/'r', 'C'/'c' moves the blank-trimmed text; any other mode only measures. */
void justifyText(char16_t *buffer, int32_t length, char mode, int32_t *textLength, int32_t *start);
/* width >= 0: blank-padded to width, no NUL; width < 0: at most -width-1 units and a NUL. */
int32_t copyPadded(const char16_t *source, int32_t sourceLength, char16_t *target, int32_t width);

/* The generated Unicode tables (casetables.cpp). */
namespace vxtext {
struct codeRange { uint32_t first; uint32_t last; };
struct casePair { uint16_t from; uint16_t to; };
extern const int16_t caseBlockIndex[512];
extern const int8_t upperDeltas[];
extern const int8_t lowerDeltas[];
extern const std::size_t caseBlockCount;
extern const casePair upperExceptions[];
extern const casePair lowerExceptions[];
extern const codeRange letterRanges[];
extern const std::size_t letterRangeCount;
extern const codeRange digitRanges[];
extern const std::size_t digitRangeCount;
}

#endif
#endif
