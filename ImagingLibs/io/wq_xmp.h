// Settings XMP: the text form of a settings block (wq_settings.h).
//
// A settings block travels as XMP text: inside the XMP packet of every saved
// TIFF and JPEG result, alone in preset files (.xmp), and added to the packet
// of a source photograph. The text is written and scanned as plain bytes with
// fixed patterns, without an XML parser. Reading accepts our own output and
// packets of the same shape from other tools, values as elements
// (<wqtm:Strength>70.0</wqtm:Strength>) or as attributes
// (wqtm:Strength="70.0").
//
// The block sits in its own rdf:Description with the namespace
//   xmlns:wqtm='http://ns.kelvory.com/tonvantara_settings01'
// (the two digits are the block number, 01 to 20 in practice). Reading also
// accepts the namespace with a double quote and, when no http form is present
// anywhere, the https form with an apostrophe.
//
// Conventions:
//  - Texts are byte strings. A text handed to a reader holds `size` bytes and
//    its last byte must be NUL (else -3); nothing beyond `size` bytes is ever
//    read, whatever the text holds.
//  - Numbers are written and read in the C locale's form ("0.5"), whatever
//    the process locale is.
//  - Writers measure first and write second with the same arguments:
//    embed_xmp(0, ...) gives n; the caller allocates n + 1 zeroed bytes and
//    calls embed_xmp with a non-zero block, which writes exactly n bytes and
//    no NUL.
//  - Every function works only on its arguments; calls on different buffers
//    may run on any threads at once.
//  - Sizes are int32 at the interface and computed in 64 bits inside.
#pragma once

#include <cstdint>
#include <string>

#include "wq_settings.h"

namespace tv {
// Beginning of the settings namespace URI as written; the block number
// ("%02d") follows it.
inline constexpr const char kSettingsNamespace[] = "http://ns.kelvory.com/tonvantara_settings";

// An XMP packet as image files carry it (XMP part 1, 7.3): between the
// "<?xpacket begin" and "<?xpacket end='w'?>" processing instructions, so
// that readers find its bounds. n bytes of packet (trailing NULs and
// blanks left out when wrapping); a packet that already opens with its own
// "<?xpacket begin" is returned unchanged.
std::string xpacket_wrapped(const char* packet, size_t n);
}  // namespace tv

extern "C" {

// Writes (or measures) a settings packet.
//  block: 0 measures only (nothing is stored; out may be null); any other
//    value writes into out. The number printed in the namespace is block when
//    it is positive, else 1 (numbers above 99 are outside the format).
//  method: the ProcessingMethod; above 200 writes a block without the
//    x:xmpmeta / rdf:RDF wrapper, method - 200 being the effective method.
//    Methods 1, 2, 3, 4, 10, 11, 13, 14 and 15 get their Method element and
//    their method elements; other codes from 1 on get a block with Version and
//    the slots common to every method only; codes below 1 get no settings
//    block at all.
//  settings: the TmParam (only read; may be null when the effective method is
//    below 1).
//  lensLength: above 0 adds an rdf:Description holding aux:Lens with lens
//    (at most lensLength bytes of it, up to its first NUL; the characters
//    '<', '>' and a '&' that does not begin an entity reference are escaped).
//  out: the caller's buffer of at least the measured length.
// Returns the length in bytes. Failures (nothing meaningful written):
//  -1 settings null while a settings block is due, lens null with
//     lensLength above 0, out null when writing, or block above 99;
//  -3 a line would pass 127 characters (a value far outside its control's
//     range, or a lens text that long).
int32_t embed_xmp(int32_t block, int32_t method, const float* settings, int32_t lensLength,
                  const char* lens, char* out);

// Reads settings XMP. text holds size bytes, the last of which must be NUL.
// expected chooses the mode:
//  100, lens mode: copies the aux:Lens value (1 to 63 characters, without a
//    NUL) into lens, a zeroed buffer of 64 bytes; out is not used. Returns
//    the offset where the value ended when one was copied, else the offset
//    where the search stopped (0 when the text is below 45 bytes or has no
//    aux namespace); callers use only the lens buffer.
//  -1, method mode: returns the code named by the first wqtm:Method after the
//    settings namespace (0 to 15; 0 for an unknown name); neither lens nor
//    out is used.
//  any other value: reads the block of that method into out (60 float32):
//    zeroes it, stores the method's defaults (def_param), then every value
//    present, older names included. Returns the offset of the Method tag
//    (positive). For expected 0 and a block without Method, out is zeroed
//    and a positive offset near the end of the text is returned.
// Codes: -3 the last byte is not NUL (every mode), or size below 1 or text
// null; -1 the lens or out buffer that the mode needs is null; 0 the text is
// shorter than 36 bytes or holds no settings namespace; -5 the Method names
// another method than expected, or there is no Method and expected is not 0.
// Every failure leaves out untouched.
int32_t get_settings_from_xmp(int32_t expected, int32_t size, const char* text, char* lens,
                              float* out);

// The tag search of the reader, exposed for its callers' tests.
//  Unless found[slot] is set, looks in text[0..length) for name followed by
//  '>' (form 1, element) or '=' (form 2, attribute); the first occurrence that
//  ends before the last byte counts. Its value (right after '>', or one
//  character after '=' past the quote) is converted by kind: 0 a number,
//  1 a yes/no ("Yes" gives 1, anything else 0), 20 eight comma-separated
//  numbers into slots slot..slot+7 (fewer than eight change nothing); then
//  found[slot] is set even when the value did not parse. Any other kind
//  searches nothing. found holds 60 int32, out is a TmParam.
// Returns the offset at which the search stopped (the match, or length when
// there is none), 0 when the slot was already found; -1 for a null pointer,
// a slot outside 0..59 (0..52 for kind 20) or a form other than 1 and 2.
int32_t searchForTag(int32_t slot, const char* name, int32_t kind, const char* text, int32_t form,
                     int32_t length, int32_t* found, float* out);

// Reads a preset file whole and returns what get_settings_from_xmp returns
// for it with expected (-1 for the method named in the file; out may then be
// null). Codes: -1 the file cannot be opened, its size cannot be taken, or
// path (or out, when a block is to be read) is null;
// -2 fewer bytes read than its length; -4 no memory (or a file too large to
// be a preset, above 64 MiB).
int32_t parse_xmp(const char* path, int32_t expected, float* out);

// Writes a preset file: the whole wrapped packet of block 01, without lens
// lines and without a trailing NUL, replacing the file through the replacing
// write (wq_replace.h): through a link, the file it leads to; on any failure
// the old file stays whole. Returns 1 written; -2 method outside 1..15
// (nothing is opened); -1 the file cannot be made (a refused destination:
// errno says why), or path/settings is null; -3 the packet cannot be built
// or the write fails (errno says why); -4 no memory for the packet.
int32_t write_xmp(const char* path, int32_t method, const float* settings);

// The number of settings blocks in a packet of size bytes whose last byte is
// NUL, counted by their http namespace with either quote character (blocks
// declared with https are not counted). -3 when the last byte is not NUL,
// size is below 1 or text is null.
int32_t wqsettings_occurences_in_xmp(int32_t size, const char* text);

// Adds a settings block (without wrapper and lens) to an XMP packet in place.
//  block 0: returns the length of the block a later call will insert
//    (nothing else is looked at; packet may be null).
//  otherwise: packet is the caller's buffer of at least packetLength +
//    blockLength bytes holding packetLength bytes of XMP; blockLength is the
//    length the call with block 0 measured for the same method and settings.
//    The block goes right after the rdf:RDF start tag (which must begin at
//    offset 65 or later), between two line feeds that follow it. Returns the
//    inserted length.
// Codes: -34 packetLength below 35; -130 below 131; -packetLength no
// x:xmpmeta start or no rdf:RDF start tag at offset 65 or later; -1 fewer
// than 3 bytes after the insertion point, a null packet, or a blockLength
// other than the measured length of the block; -4 no memory for the tail;
// an embed_xmp failure code.
// A failing call leaves the packet unchanged.
int32_t insert_xmp(int32_t block, int32_t method, const float* settings, int32_t packetLength,
                   int32_t blockLength, char* packet);

// Reads the XMP packet of length bytes at the absolute file position offset
// into buffer (length + 1 bytes, zeroed by the caller) and returns the
// method code of its settings block (get_settings_from_xmp in method mode).
// Codes: -1 the file cannot be opened or its size taken (or a null
// argument); 0 the packet does not lie inside the file (offset + length not
// below the file size, a negative offset or length) or the seek or read
// fails.
int32_t extract_xmp(const char* path, int32_t length, int32_t offset, char* buffer);

}  // extern "C"
