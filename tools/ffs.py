#!/usr/bin/env python3
"""FFS files for a firmware volume: a PEIM holding a PE32 image, or a free-form
file holding raw data.

  ffs.py peim --name GUID --pe32 IMAGE [--ui NAME] [--depex-ppi GUID ...] -o OUT
  ffs.py freeform --name GUID --raw DATA [--raw DATA ...] [--ui NAME] -o OUT
  ffs.py depex [--ppi GUID ...] -o OUT      the dependency expression alone,
                                            as a binary module's .depex file

A PEIM file has the sections: PEI dependency expression (when PPIs are named:
all of them must be installed), a raw pad section when one is needed so that
the PE32 data lies on a 64-byte boundary, the PE32 image, and the
user-interface name. Its data is marked 128-byte aligned (attribute 0x10), as
the platform's own PEIMs are, so that wherever a volume places the file the
PE32 data stays on its 64-byte boundary. The header checksum is set, the file
checksum is the fixed 0xAA (no checksum attribute), the state is 0xF8 (header
and data valid, erase polarity 1).

Also a library for the firmware volume patcher: sections, files, pad files.
"""
import argparse
import struct
import sys
import uuid

SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_VERSION = 0x14
SECTION_USER_INTERFACE = 0x15
SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_RAW = 0x19
SECTION_PEI_DEPEX = 0x1B

FILETYPE_FREEFORM = 0x02
FILETYPE_PEIM = 0x06
FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
FILETYPE_PAD = 0xF0

ATTRIB_LARGE_FILE = 0x01
ATTRIB_DATA_ALIGNMENT = 0x38
ATTRIB_CHECKSUM = 0x40
ATTRIB_DATA_ALIGNED_128 = 0x10

# Header construction, header valid and data valid, with erase polarity 1.
STATE_VALID = 0xF8
FIXED_FILE_CHECKSUM = 0xAA
FILE_HEADER_SIZE = 24
SECTION_HEADER_SIZE = 4
MAX_SIZE_24 = 0xFFFFFF

# Dependency expression opcodes.
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_TRUE = 0x06
DEPEX_END = 0x08

# Data alignment of the three alignment bits of a file's attributes.
DATA_ALIGNMENTS = (1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024)

PE32_DATA_ALIGNMENT = 64


class FfsError(Exception):
    pass


def guid_bytes(text):
    """The EFI_GUID layout of a GUID in registry form."""
    return uuid.UUID(text).bytes_le


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def section(section_type, data):
    """A section with the 4-byte common header."""
    size = SECTION_HEADER_SIZE + len(data)
    if size > MAX_SIZE_24:
        raise FfsError("section of type 0x%02x is %d bytes, beyond the 24-bit size" % (section_type, size))
    return size.to_bytes(3, "little") + bytes([section_type]) + data


def ui_section(name):
    return section(SECTION_USER_INTERFACE, (name + "\0").encode("utf-16-le"))


def depex_code(ppi_guids):
    """A PEI dependency expression that holds when every named PPI is installed
    (TRUE when none is named)."""
    code = b""
    for i, guid in enumerate(ppi_guids):
        code += bytes([DEPEX_PUSH]) + guid_bytes(guid)
        if i > 0:
            code += bytes([DEPEX_AND])
    if not ppi_guids:
        code = bytes([DEPEX_TRUE])
    return code + bytes([DEPEX_END])


def depex_section(ppi_guids):
    return section(SECTION_PEI_DEPEX, depex_code(ppi_guids))


def pad_section_to(offset, data_offset_alignment):
    """A raw section starting at offset (4-byte aligned, from the start of the
    file data) that ends where the next section's data is aligned, or b"" when
    the next section's data is aligned already."""
    target = align_up(offset + SECTION_HEADER_SIZE, data_offset_alignment) - SECTION_HEADER_SIZE
    gap = target - offset
    if gap == 0:
        return b""
    return section(SECTION_RAW, b"\0" * (gap - SECTION_HEADER_SIZE))


def join_sections(sections):
    """Sections back to back, each starting 4-byte aligned."""
    out = b""
    for s in sections:
        out += b"\0" * (align_up(len(out), 4) - len(out))
        out += s
    return out


def header_checksum(header):
    """The 8-bit checksum that makes the header sum to zero, taken with the file
    checksum and the state as zero."""
    total = sum(header[:16]) + sum(header[18:23])
    return (-total) & 0xFF


def data_alignment(attributes):
    return DATA_ALIGNMENTS[(attributes & ATTRIB_DATA_ALIGNMENT) >> 3]


def file_header(name, file_type, attributes, size, data=b"", state=STATE_VALID):
    """A 24-byte FFS file header with its checksums set."""
    if attributes & ATTRIB_LARGE_FILE or size > MAX_SIZE_24:
        raise FfsError("files of 16 MiB or more are not made here")
    header = bytearray(name + b"\0\0" + bytes([file_type, attributes]) + size.to_bytes(3, "little") + b"\0")
    header[16] = header_checksum(header)
    if attributes & ATTRIB_CHECKSUM:
        header[17] = (-sum(data)) & 0xFF
    else:
        header[17] = FIXED_FILE_CHECKSUM
    header[23] = state
    return bytes(header)


def make_file(name, file_type, attributes, data):
    size = FILE_HEADER_SIZE + len(data)
    return file_header(name, file_type, attributes, size, data) + data


def pad_file(size, erase_byte=0xFF):
    """A pad file of size bytes (24 or more): name all 0xFF, data erased."""
    if size < FILE_HEADER_SIZE:
        raise FfsError("a pad file needs at least 24 bytes, not %d" % size)
    data = bytes([erase_byte]) * (size - FILE_HEADER_SIZE)
    return make_file(b"\xff" * 16, FILETYPE_PAD, 0, data)


def peim_file(name, pe32, ui_name=None, depex_ppis=None):
    """A PEIM file whose PE32 data lies 64 bytes aligned from the start of the
    file data; the data itself is marked 128-byte aligned."""
    sections = []
    if depex_ppis:
        sections.append(depex_section(depex_ppis))
    body = join_sections(sections)
    body += b"\0" * (align_up(len(body), 4) - len(body))
    body += pad_section_to(len(body), PE32_DATA_ALIGNMENT)
    pe32_at = len(body)
    assert (pe32_at + SECTION_HEADER_SIZE) % PE32_DATA_ALIGNMENT == 0
    body += section(SECTION_PE32, pe32)
    tail = [ui_section(ui_name)] if ui_name else []
    body = join_sections([body] + tail)
    return make_file(guid_bytes(name), FILETYPE_PEIM, ATTRIB_DATA_ALIGNED_128, body)


def freeform_file(name, raws, ui_name=None):
    """A free-form file of raw sections (and a name)."""
    sections = [section(SECTION_RAW, raw) for raw in raws]
    if ui_name:
        sections.append(ui_section(ui_name))
    return make_file(guid_bytes(name), FILETYPE_FREEFORM, 0, join_sections(sections))


def parse_file_header(volume, offset):
    """(name, type, attributes, size, state) of the file header at offset."""
    header = volume[offset:offset + FILE_HEADER_SIZE]
    if len(header) < FILE_HEADER_SIZE:
        raise FfsError("file header at 0x%x runs past the volume" % offset)
    size = int.from_bytes(header[20:23], "little")
    if header[19] & ATTRIB_LARGE_FILE:
        raise FfsError("large file at 0x%x is not handled" % offset)
    return bytes(header[:16]), header[18], header[19], size, header[23]


def main(argv):
    parser = argparse.ArgumentParser(description="Make an FFS file.")
    kinds = parser.add_subparsers(dest="kind", required=True)
    peim = kinds.add_parser("peim", help="a PEIM holding a PE32 image")
    peim.add_argument("--name", required=True, help="file name GUID")
    peim.add_argument("--pe32", required=True, help="the PE32 image")
    peim.add_argument("--ui", help="user-interface name")
    peim.add_argument("--depex-ppi", action="append", default=[],
                      help="a PPI GUID that must be installed before the PEIM runs (repeatable)")
    peim.add_argument("-o", "--output", required=True)
    free = kinds.add_parser("freeform", help="a free-form file of raw sections")
    free.add_argument("--name", required=True, help="file name GUID")
    free.add_argument("--raw", action="append", required=True, help="raw section data (repeatable)")
    free.add_argument("--ui", help="user-interface name")
    free.add_argument("-o", "--output", required=True)
    depex = kinds.add_parser("depex", help="a PEI dependency expression alone")
    depex.add_argument("--ppi", action="append", default=[], help="a PPI GUID that must be installed (repeatable)")
    depex.add_argument("-o", "--output", required=True)
    args = parser.parse_args(argv)

    try:
        if args.kind == "peim":
            with open(args.pe32, "rb") as f:
                pe32 = f.read()
            if pe32[:2] != b"MZ":
                raise FfsError("%s is not a PE32 image" % args.pe32)
            data = peim_file(args.name, pe32, args.ui, args.depex_ppi)
        elif args.kind == "depex":
            data = depex_code(args.ppi)
        else:
            raws = []
            for path in args.raw:
                with open(path, "rb") as f:
                    raws.append(f.read())
            data = freeform_file(args.name, raws, args.ui)
    except (FfsError, OSError, ValueError) as error:
        print("ffs.py: %s" % error, file=sys.stderr)
        return 1
    with open(args.output, "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
