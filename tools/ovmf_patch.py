#!/usr/bin/env python3
"""Adds FFS files to the PEI volume of a prebuilt IA-32 OVMF code image.

  ovmf_patch.py --fd OVMF32_CODE_4M.secboot.fd --out PATCHED.fd --ffs A.ffs [--ffs B.ffs ...]
                [--volume-base ADDRESS --relocate GUID:OFFSET ...]

The code image's main firmware volume (at offset 0) holds one FV-image file
whose GUID-defined section is LZMA-compressed (the "alone" format: properties
byte, 32-bit dictionary size, 64-bit uncompressed size, then the stream).
Inside lie a raw pad section, the PEI volume, another pad section and the DXE
volume. The new files go, in the order given, into the free space at the end
of the PEI volume, which keeps its size (the reset vector code checks it);
each file is placed where its data alignment holds, and a gap of 24 bytes or
more before it becomes a pad file. Files added at the end of the PEI volume
are dispatched after permanent memory is installed.

The contents are then compressed again with the same properties and
dictionary size, with the real uncompressed size in the header (the
firmware's decoder cannot use "unknown"), and the GUID-defined section and
the FV-image file are rebuilt with their new sizes and checksums.
Prints where each new file lies in the PEI volume.

Data that must name memory addresses (a descriptor that points at a region
of the volume) is relocated here, once the place of its file is known:
--relocate GUID:OFFSET adds the memory address of the file's first raw
section data to the u32 at OFFSET of that data, which holds an offset from
the start of the data. --volume-base is where the firmware places the PEI
volume in memory.
"""
import argparse
import lzma
import struct
import sys
import uuid

import ffs

LZMA_SECTION_GUID = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le
FV_SIGNATURE = b"_FVH"
FV_ERASE_POLARITY = 0x00000800
LZMA_HEADER_SIZE = 13
GUID_SECTION_HEADER_SIZE = 24
FILE_ALIGNMENT = 8


class PatchError(Exception):
    pass


class Volume:
    """A firmware volume's header fields and where its files start."""

    def __init__(self, data, offset, what):
        if data[offset + 40:offset + 44] != FV_SIGNATURE:
            raise PatchError("%s: no firmware volume signature at 0x%x" % (what, offset))
        self.offset = offset
        self.length, = struct.unpack_from("<Q", data, offset + 32)
        self.attributes, = struct.unpack_from("<I", data, offset + 44)
        header_length, ext_offset = struct.unpack_from("<HxxH", data, offset + 48)
        first = header_length
        if ext_offset:
            ext_size, = struct.unpack_from("<I", data, offset + ext_offset + 16)
            first = ext_offset + ext_size
        self.first_file = ffs.align_up(first, FILE_ALIGNMENT)
        self.erase_byte = 0xFF if self.attributes & FV_ERASE_POLARITY else 0x00
        if offset + self.length > len(data):
            raise PatchError("%s: volume of 0x%x bytes runs past its container" % (what, self.length))

    def files(self, data):
        """(offset from the volume start, name, type, attributes, size) of each
        file, and finally the offset where the free space starts."""
        at = self.first_file
        empty = bytes([self.erase_byte]) * ffs.FILE_HEADER_SIZE
        while at + ffs.FILE_HEADER_SIZE <= self.length:
            base = self.offset + at
            if data[base:base + ffs.FILE_HEADER_SIZE] == empty:
                break
            name, file_type, attributes, size, _ = ffs.parse_file_header(data, base)
            if size < ffs.FILE_HEADER_SIZE or size > self.length - at:
                raise PatchError("file at 0x%x of the volume has a bad size 0x%x" % (at, size))
            yield at, name, file_type, attributes, size
            at = ffs.align_up(at + size, FILE_ALIGNMENT)
        self.free = min(at, self.length)


def sections(data, start, end):
    """(offset, type, header size, size) of the sections from start to end."""
    at = start
    while at + ffs.SECTION_HEADER_SIZE <= end:
        size = int.from_bytes(data[at:at + 3], "little")
        header = ffs.SECTION_HEADER_SIZE
        if size == ffs.MAX_SIZE_24:
            size, = struct.unpack_from("<I", data, at + 4)
            header = 8
        if size < header or size > end - at:
            raise PatchError("section at 0x%x has a bad size 0x%x" % (at, size))
        yield at, data[at + 3], header, size
        at = ffs.align_up(at + size, 4)


def find_compressed_file(image):
    """The main volume, and the offset and size of the FV-image file whose first
    section is the LZMA GUID-defined section."""
    main = Volume(image, 0, "main volume")
    found = None
    for at, _, file_type, attributes, size in main.files(image):
        if file_type != ffs.FILETYPE_FIRMWARE_VOLUME_IMAGE:
            continue
        if found is not None:
            raise PatchError("more than one FV-image file in the main volume")
        found = (at, attributes, size)
    if found is None:
        raise PatchError("no FV-image file in the main volume")
    at, _, size = found
    # Only free space may follow the file: it may grow or shrink.
    end = ffs.align_up(at + size, FILE_ALIGNMENT)
    if image[end:main.length].strip(bytes([main.erase_byte])):
        raise PatchError("files follow the FV-image file in the main volume; not handled")
    return main, at, size


def unpack(image, file_at, file_size):
    """(section offset, data offset, attributes, LZMA properties, dictionary
    size, decompressed bytes) of the FV-image file's GUID-defined section."""
    section_at = file_at + ffs.FILE_HEADER_SIZE
    size = int.from_bytes(image[section_at:section_at + 3], "little")
    if image[section_at + 3] != ffs.SECTION_GUID_DEFINED or size == ffs.MAX_SIZE_24:
        raise PatchError("the FV-image file does not start with a GUID-defined section")
    if image[section_at + 4:section_at + 20] != LZMA_SECTION_GUID:
        raise PatchError("the GUID-defined section is not LZMA")
    data_offset, attributes = struct.unpack_from("<HH", image, section_at + 20)
    if data_offset != GUID_SECTION_HEADER_SIZE:
        raise PatchError("GUID-defined section with data offset %d is not handled" % data_offset)
    stream = image[section_at + data_offset:section_at + size]
    properties = stream[0]
    dictionary, expected = struct.unpack_from("<IQ", stream, 1)
    contents = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
    if len(contents) != expected:
        raise PatchError("decompressed %d bytes, the header says %d" % (len(contents), expected))
    return properties, dictionary, attributes, contents


def compress(contents, properties, dictionary):
    """LZMA "alone" stream with the given properties and dictionary size, and
    the real uncompressed size in its header."""
    lc = properties % 9
    lp = (properties // 9) % 5
    pb = properties // 45
    stream = bytearray(lzma.compress(contents, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "preset": 6, "dict_size": dictionary, "lc": lc, "lp": lp, "pb": pb}]))
    if stream[0] != properties or struct.unpack_from("<I", stream, 1)[0] != dictionary:
        raise PatchError("the encoder did not keep the properties")
    struct.pack_into("<Q", stream, 5, len(contents))
    return bytes(stream)


def find_pei_volume(contents):
    """The first firmware volume section of the decompressed contents."""
    for at, section_type, header, size in sections(contents, 0, len(contents)):
        if section_type == ffs.SECTION_FIRMWARE_VOLUME_IMAGE:
            volume = Volume(contents, at + header, "PEI volume")
            if volume.length > size - header:
                raise PatchError("the PEI volume is larger than its section")
            return volume
    raise PatchError("no firmware volume section in the compressed contents")


def insert_files(contents, volume, new_files):
    """Places the files in the volume's free space; returns where each went."""
    existing = list(volume.files(contents))
    names = {name for _, name, _, _, _ in existing}
    at = volume.free
    end = volume.length
    if contents[volume.offset + at:volume.offset + end].strip(bytes([volume.erase_byte])):
        raise PatchError("the PEI volume's free space at 0x%x is not erased" % at)
    placed = []
    for new in new_files:
        name, file_type, attributes, size, _ = ffs.parse_file_header(new, 0)
        if size != len(new):
            raise PatchError("an FFS file's header says 0x%x bytes, the file has 0x%x" % (size, len(new)))
        if name in names:
            raise PatchError("the volume already holds a file named %s" % uuid.UUID(bytes_le=name))
        names.add(name)
        alignment = max(ffs.data_alignment(attributes), FILE_ALIGNMENT)
        start = ffs.align_up(at + ffs.FILE_HEADER_SIZE, alignment) - ffs.FILE_HEADER_SIZE
        while 0 < start - at < ffs.FILE_HEADER_SIZE:
            start += alignment
        if start > end or len(new) > end - start:
            raise PatchError("no room for 0x%x more bytes in the PEI volume (0x%x free)" % (len(new), end - at))
        if start > at:
            pad = ffs.pad_file(start - at, volume.erase_byte)
            contents[volume.offset + at:volume.offset + start] = pad
        # The header checksum again, in case the file was made elsewhere.
        header = bytearray(new[:ffs.FILE_HEADER_SIZE])
        header[16] = ffs.header_checksum(header)
        header[23] = ffs.STATE_VALID
        contents[volume.offset + start:volume.offset + start + len(new)] = bytes(header) + new[ffs.FILE_HEADER_SIZE:]
        placed.append((start, name, file_type, len(new)))
        at = ffs.align_up(start + len(new), FILE_ALIGNMENT)
    return placed


def relocate(contents, volume, placed, volume_base, relocations):
    """Adds the memory address of each named file's first raw section data to
    the u32 at the given offset of that data."""
    by_name = {name: (at, size) for at, name, _, size in placed}
    for name_text, offset in relocations:
        name = uuid.UUID(name_text).bytes_le
        if name not in by_name:
            raise PatchError("--relocate names %s, which is not among the added files" % name_text)
        at, size = by_name[name]
        start = volume.offset + at
        data = None
        for section_at, section_type, header, section_size in sections(
                contents, start + ffs.FILE_HEADER_SIZE, start + size):
            if section_type == ffs.SECTION_RAW:
                data = (section_at + header, section_size - header)
                break
        if data is None:
            raise PatchError("file %s has no raw section to relocate" % name_text)
        data_at, data_size = data
        if offset < 0 or offset > data_size - 4:
            raise PatchError("relocation offset %d lies outside the %d bytes of raw data of %s" %
                             (offset, data_size, name_text))
        address = volume_base + data_at - volume.offset
        value, = struct.unpack_from("<I", contents, data_at + offset)
        if value + address > 0xFFFFFFFF:
            raise PatchError("relocated address of %s:%d does not fit 32 bits" % (name_text, offset))
        struct.pack_into("<I", contents, data_at + offset, value + address)


def patch(image, new_files, volume_base=None, relocations=()):
    image = bytearray(image)
    main, file_at, file_size = find_compressed_file(image)
    file_name, file_type, file_attributes, _, file_state = ffs.parse_file_header(image, file_at)
    properties, dictionary, section_attributes, contents = unpack(image, file_at, file_size)
    contents = bytearray(contents)
    volume = find_pei_volume(contents)
    size = len(contents)
    placed = insert_files(contents, volume, new_files)
    if relocations:
        relocate(contents, volume, placed, volume_base, relocations)
    assert len(contents) == size

    stream = compress(bytes(contents), properties, dictionary)
    guid_section = ffs.section(ffs.SECTION_GUID_DEFINED,
                               LZMA_SECTION_GUID + struct.pack("<HH", GUID_SECTION_HEADER_SIZE, section_attributes)
                               + stream)
    header = ffs.file_header(file_name, file_type, file_attributes,
                             ffs.FILE_HEADER_SIZE + len(guid_section), guid_section, file_state)
    new_file = header + guid_section
    if len(new_file) > main.length - file_at:
        raise PatchError("the recompressed volume file no longer fits the main volume")
    image[file_at:main.length] = new_file + bytes([main.erase_byte]) * (main.length - file_at - len(new_file))
    return bytes(image), volume, placed, len(stream)


def main(argv):
    parser = argparse.ArgumentParser(description="Add FFS files to the PEI volume of an OVMF code image.")
    parser.add_argument("--fd", required=True, help="the prebuilt code image")
    parser.add_argument("--out", required=True, help="the patched code image")
    parser.add_argument("--ffs", action="append", required=True, help="an FFS file to add (repeatable)")
    parser.add_argument("--volume-base", type=lambda text: int(text, 0),
                        help="memory address at which the firmware places the PEI volume")
    parser.add_argument("--relocate", action="append", default=[], metavar="GUID:OFFSET",
                        help="u32 at OFFSET of the file's first raw section data: add the data's address")
    args = parser.parse_args(argv)
    relocations = []
    for item in args.relocate:
        name, _, offset = item.rpartition(":")
        relocations.append((name, int(offset, 0)))
    if relocations and args.volume_base is None:
        parser.error("--relocate needs --volume-base")
    try:
        with open(args.fd, "rb") as f:
            image = f.read()
        new_files = []
        for path in args.ffs:
            with open(path, "rb") as f:
                new_files.append(f.read())
        patched, volume, placed, compressed = patch(image, new_files, args.volume_base, relocations)
    except (PatchError, ffs.FfsError, OSError, lzma.LZMAError, ValueError) as error:
        print("ovmf_patch.py: %s" % error, file=sys.stderr)
        return 1
    with open(args.out, "wb") as f:
        f.write(patched)
    for (at, name, file_type, size), path in zip(placed, args.ffs):
        print("PEI volume 0x%06x: %s type 0x%02x, 0x%x bytes (%s)" % (at, uuid.UUID(bytes_le=name), file_type, size, path))
    print("PEI volume: 0x%x of 0x%x bytes used; compressed contents 0x%x bytes" % (
        ffs.align_up(placed[-1][0] + placed[-1][3], FILE_ALIGNMENT), volume.length, compressed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
