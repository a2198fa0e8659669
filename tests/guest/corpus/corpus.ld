/* Lays a guest program out as an Xbox executable places it: code from 0x11000, then read-only data
   and data (with its zero-filled part) on page boundaries. */
ENTRY(_start)
SECTIONS {
  . = 0x11000;
  .text : { kvr_section_text = .; *(.text .text.*) }
  . = ALIGN(0x1000);
  .rdata : { kvr_section_rdata = .; *(.rodata .rodata.* .rdata) LONG(0) }
  . = ALIGN(0x1000);
  .data : { kvr_section_data = .; *(.data .data.*) *(.bss .bss.* COMMON) LONG(0) }
  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.got*) }
}
