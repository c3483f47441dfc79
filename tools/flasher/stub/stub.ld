/* The RAM program's layout: code on the instruction bus, data and buffers on the data bus
   clear of the code's other view (0x3FC80000-0x3FC87FFF) and of the ROM loader's RAM
   (0x3FCCAE00 and up). */
MEMORY
{
    iram (rx) : ORIGIN = 0x40380000, LENGTH = 0x8000
    dram (rw) : ORIGIN = 0x3FC88000, LENGTH = 0x38000
}
ENTRY(_start)

/* ROM routines (esp-idf components/esp_rom/esp32c3/ld/esp32c3.rom.ld, .rom.api.ld). */
ets_delay_us = 0x40000050;
tinfl_decompress = 0x400000F4;
esp_rom_spiflash_erase_block = 0x40000124;
esp_rom_spiflash_erase_sector = 0x40000128;
esp_rom_spiflash_write = 0x4000012C;
esp_rom_spiflash_read = 0x40000130;
esp_rom_spiflash_config_param = 0x40000134;
esp_rom_spiflash_unlock = 0x40000140;
esp_rom_spiflash_attach = 0x40000164;
MD5Init = 0x40000614;
MD5Update = 0x40000618;
MD5Final = 0x4000061C;

SECTIONS
{
    .text : {
        _text_start = .;
        KEEP(*(.text.entry))
        KEEP(*(.text.vectors))
        *(.text .text.*)
        . = ALIGN(4);
    } > iram
    .data : {
        _data_start = .;
        *(.rodata .rodata.* .srodata .srodata.*)
        *(.data .data.* .sdata .sdata.*)
        . = ALIGN(4);
        _init_array_start = .;
        KEEP(*(.init_array .init_array.*))
        _init_array_end = .;
    } > dram
    .bss (NOLOAD) : {
        . = ALIGN(16);
        _bss_start = .;
        *(.bss .bss.* .sbss .sbss.* COMMON)
        . = ALIGN(4);
        _bss_end = .;
    } > dram
    _stack_top = 0x3FCC8000;
    ASSERT(_bss_end <= 0x3FCC0000, "RAM program data too large")
    /DISCARD/ : { *(.comment) *(.eh_frame*) *(.note*) *(.fini_array*) }
}
