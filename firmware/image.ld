/* Layout of the PE32 firmware image.
 *
 * Sections start where the previous one ends, rounded to the section
 * alignment, which the link sets equal to the file alignment: every section's
 * RVA is then its file offset, as a PEI core that runs images in place expects.
 * The image imports nothing, runs no constructors and has no zero-filled
 * tails; the asserts below fail the link instead of producing an image a
 * PEI core would mis-load. */
OUTPUT_FORMAT(pei-i386)

SECTIONS
{
  /* First, so that these match before any rule below. */
  /DISCARD/ :
  {
    /* Nothing unwinds: no exceptions, no unwind tables. */
    *(.eh_frame*)
    *(.gcc_except_table*)
    *(.pdata*) *(.xdata*)
    /* Compiler identification strings. */
    *(.rdata$zzz)
    *(.comment)
    *(.drectve)
    *(.note*)
    *(.gnu.lto_*)
    *(.debug*) *(.zdebug*) *(.stab*)
  }

  . = SIZEOF_HEADERS;
  . = ALIGN(__section_alignment__);

  .text __image_base__ + . :
  {
    *(.text)
    *(SORT(.text$*))
    *(.text.*)
    /* Nothing calls constructors or destructors of globals. */
    __static_init_start = .;
    KEEP(*(.ctors)) KEEP(*(.ctor)) KEEP(*(SORT(.ctors.*)))
    KEEP(*(.dtors)) KEEP(*(.dtor)) KEEP(*(SORT(.dtors.*)))
    KEEP(*(.init_array*)) KEEP(*(.fini_array*))
    KEEP(*(SORT(.CRT$*)))
    KEEP(*(.tls)) KEEP(*(SORT(.tls$*)))
    __static_init_end = .;
  }

  .rdata BLOCK(__section_alignment__) :
  {
    *(.rdata)
    *(SORT(.rdata$*))
    /* The debug directory and its CodeView record (the link's --build-id
       and --pdb): the name by which a PEI core's load messages name the
       image. */
    *(.buildid)
  }

  .data BLOCK(__section_alignment__) :
  {
    *(.data)
    *(.data2)
    *(SORT(.data$*))
    *(.data.*)
    /* Zero-initialised data belongs in .data (-fno-zero-initialized-in-bss,
       -fno-common); none may reach a zero-filled section. */
    __zero_fill_start = .;
    *(.bss) *(SORT(.bss$*)) *(.bss.*) *(COMMON)
    __zero_fill_end = .;
    /* The image imports nothing: no import descriptor, no address table. */
    __import_start = .;
    KEEP(*(SORT(.idata$*)))
    __import_end = .;
  }

  .reloc BLOCK(__section_alignment__) :
  {
    *(.reloc)
  }
}

ASSERT(__static_init_end == __static_init_start,
       "firmware image: constructor, destructor, TLS or CRT init entries found; nothing runs them in PEI")
ASSERT(__zero_fill_end == __zero_fill_start,
       "firmware image: .bss or common data found; every global must be initialised (.data)")
ASSERT(__import_end == __import_start,
       "firmware image: import table entries found; the image must import nothing")
