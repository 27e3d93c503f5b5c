; Start-up code for the ATmega328P: the interrupt vector table, stack set-up,
; copying of initialised data from flash to RAM, clearing of .bss, and the
; call to main. Interrupt handlers that the program does not define fall
; through to __bad_interrupt, which restarts the program.

        .macro  vector handler
        .weak   \handler
        .set    \handler, __bad_interrupt
        jmp     \handler
        .endm

        .section .vectors,"ax",@progbits
        .global __vectors
__vectors:
        jmp     __init
        vector  __vector_1              ; INT0
        vector  __vector_2              ; INT1
        vector  __vector_3              ; PCINT0
        vector  __vector_4              ; PCINT1
        vector  __vector_5              ; PCINT2
        vector  __vector_6              ; WDT
        vector  __vector_7              ; TIMER2 COMPA
        vector  __vector_8              ; TIMER2 COMPB
        vector  __vector_9              ; TIMER2 OVF
        vector  __vector_10             ; TIMER1 CAPT
        vector  __vector_11             ; TIMER1 COMPA
        vector  __vector_12             ; TIMER1 COMPB
        vector  __vector_13             ; TIMER1 OVF
        vector  __vector_14             ; TIMER0 COMPA
        vector  __vector_15             ; TIMER0 COMPB
        vector  __vector_16             ; TIMER0 OVF
        vector  __vector_17             ; SPI STC
        vector  __vector_18             ; USART RX
        vector  __vector_19             ; USART UDRE
        vector  __vector_20             ; USART TX
        vector  __vector_21             ; ADC
        vector  __vector_22             ; EE READY
        vector  __vector_23             ; ANALOG COMP
        vector  __vector_24             ; TWI
        vector  __vector_25             ; SPM READY

        .section .init,"ax",@progbits
        .global __init
__init:
        clr     r1
        out     0x3f, r1                ; SREG: interrupts off
        ldi     r28, lo8(__stack)
        ldi     r29, hi8(__stack)
        out     0x3e, r29               ; SPH
        out     0x3d, r28               ; SPL

        .global __do_copy_data
__do_copy_data:
        ldi     r26, lo8(__data_start)
        ldi     r27, hi8(__data_start)
        ldi     r30, lo8(__data_load_start)
        ldi     r31, hi8(__data_load_start)
        ldi     r17, hi8(__data_end)
        rjmp    2f
1:      lpm     r0, Z+
        st      X+, r0
2:      cpi     r26, lo8(__data_end)
        cpc     r27, r17
        brne    1b

        .global __do_clear_bss
__do_clear_bss:
        ldi     r26, lo8(__bss_start)
        ldi     r27, hi8(__bss_start)
        ldi     r17, hi8(__bss_end)
        rjmp    4f
3:      st      X+, r1
4:      cpi     r26, lo8(__bss_end)
        cpc     r27, r17
        brne    3b

        call    main
        cli
__stop_program:
        rjmp    __stop_program

        .global __bad_interrupt
__bad_interrupt:
        jmp     __vectors
