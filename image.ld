/* The image: one read+execute segment at file offset 0 that maps the ELF headers
   at 0x1FFFF000 and the code from 0x20000000, _start first. The read-only data
   fills the rest of the header page, which would otherwise be padding. Any section
   not named here is an error (--orphan-handling=error), and the ASSERTs refuse
   writable data. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(_start)

PHDRS
{
    image PT_LOAD FILEHDR PHDRS FLAGS(5); /* R+X */
}

SECTIONS
{
    . = 0x1FFFF000 + SIZEOF_HEADERS;
    .rodata : {
        *(.rodata .rodata.*)
    } :image
    ASSERT(. <= 0x20000000, "image: read-only data does not fit in the header page")
    .text 0x20000000 : {
        KEEP(*(.text.start))
        *(.text .text.*)
    } :image

    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    .got : { *(.got .got.plt .igot.plt) }
    .plt : { *(.plt .iplt) }
    .rela : { *(.rela.*) }
    ASSERT(SIZEOF(.data) == 0, "image: writable data (.data) is not allowed")
    ASSERT(SIZEOF(.bss) == 0, "image: writable data (.bss) is not allowed")
    ASSERT(SIZEOF(.got) == 0 && SIZEOF(.plt) == 0 && SIZEOF(.rela) == 0, "image: no relocations, GOT or PLT")
    ASSERT(_start == 0x20000000, "image: _start must be the first byte at 0x20000000")

    /* Debug information, not loaded; kept in the unstripped copy for gdb. */
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_str 0 : { *(.debug_str) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_ranges 0 : { *(.debug_ranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_loc 0 : { *(.debug_loc) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_frame 0 : { *(.debug_frame) }

    /DISCARD/ : {
        *(.comment)
        *(.note.GNU-stack)
        *(.note.gnu.property)
    }
}
