/* Memory map of the ATmega328P: 32 KiB of flash for code and the initial
   values of .data, 2 KiB of RAM at data address 0x100, which the AVR tools
   place at 0x800100 so that it cannot be mistaken for a flash address. */

ENTRY(__vectors)

MEMORY
{
  flash (rx)   : ORIGIN = 0, LENGTH = 32K
  ram   (rw!x) : ORIGIN = 0x800100, LENGTH = 2K
}

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    KEEP(*(.init))
    *(.text .text.*)
    *(.progmem .progmem.*)
    . = ALIGN(2);
  } > flash

  .data :
  {
    __data_start = .;
    *(.data .data.*)
    *(.rodata .rodata.*)
    . = ALIGN(2);
    __data_end = .;
  } > ram AT> flash
  __data_load_start = LOADADDR(.data);

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    __bss_end = .;
  } > ram

  .noinit (NOLOAD) :
  {
    *(.noinit .noinit.*)
  } > ram

  __stack = ORIGIN(ram) + LENGTH(ram) - 1;

  /DISCARD/ : { *(.comment) *(.note.GNU-stack) }
}
