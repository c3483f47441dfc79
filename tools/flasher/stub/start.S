/* Entry, vector table and the receive interrupt's register save for the RAM program. */
    .section .text.entry, "ax"
    .global _start
_start:
    csrci mstatus, 8
    la sp, _stack_top
    la t0, _bss_start
    la t1, _bss_end
1:  bgeu t0, t1, 2f
    sw zero, 0(t0)
    addi t0, t0, 4
    j 1b
2:  la s0, _init_array_start   /* constructors: the hardware object's table pointer */
    la s1, _init_array_end
4:  bgeu s0, s1, 5f
    lw t0, 0(s0)
    jalr t0
    addi s0, s0, 4
    j 4b
5:  la t0, vectors
    ori t0, t0, 1           /* vectored: entry n is CPU line n, entry 0 exceptions */
    csrw mtvec, t0
    call stub_main
3:  j 3b

    .section .text.vectors, "ax"
    .balign 256
    .option push
    .option norvc
vectors:
    j trap                  /* exceptions */
    .rept 16
    j trap
    .endr
    j uart_interrupt        /* line 17 */
    .rept 14
    j trap
    .endr
    .option pop

/* An exception or a line nobody enabled: nothing to return to. */
trap:
    j trap

uart_interrupt:
    addi sp, sp, -64
    sw ra, 0(sp)
    sw t0, 4(sp)
    sw t1, 8(sp)
    sw t2, 12(sp)
    sw a0, 16(sp)
    sw a1, 20(sp)
    sw a2, 24(sp)
    sw a3, 28(sp)
    sw a4, 32(sp)
    sw a5, 36(sp)
    sw a6, 40(sp)
    sw a7, 44(sp)
    sw t3, 48(sp)
    sw t4, 52(sp)
    sw t5, 56(sp)
    sw t6, 60(sp)
    call stub_uart_interrupt
    lw ra, 0(sp)
    lw t0, 4(sp)
    lw t1, 8(sp)
    lw t2, 12(sp)
    lw a0, 16(sp)
    lw a1, 20(sp)
    lw a2, 24(sp)
    lw a3, 28(sp)
    lw a4, 32(sp)
    lw a5, 36(sp)
    lw a6, 40(sp)
    lw a7, 44(sp)
    lw t3, 48(sp)
    lw t4, 52(sp)
    lw t5, 56(sp)
    lw t6, 60(sp)
    addi sp, sp, 64
    mret
