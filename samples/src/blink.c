/* Blinks the LED on PB5 (digital pin 13 of an Arduino Uno) at 1 Hz.
 * Timer0 runs from the 16 MHz clock divided by 1024 and overflows every
 * 256 counts, about 61 times a second; the overflow interrupt toggles the
 * LED every 31 overflows. The main loop only counts how often it ran. */

typedef unsigned char uint8_t;
typedef unsigned int uint16_t;

#define REG8(address) (*(volatile uint8_t *)(address))
#define DDRB REG8(0x24)
#define PORTB REG8(0x25)
#define TCCR0A REG8(0x44)
#define TCCR0B REG8(0x45)
#define TIMSK0 REG8(0x6e)

#define LED_MASK (1u << 5)
#define CLOCK_DIV_1024 0x05
#define OVERFLOW_INTERRUPT 0x01
#define OVERFLOWS_PER_TOGGLE 31

const char firmware_id[] = "blink 1.0 atmega328p";

static volatile uint8_t overflow_count;
volatile uint16_t toggle_count;
volatile uint16_t idle_loops;
uint8_t led_mask = LED_MASK;

/* TIMER0 OVF is vector 16 of the ATmega328P. */
__attribute__((signal, used)) void __vector_16(void)
{
    if (++overflow_count < OVERFLOWS_PER_TOGGLE)
        return;
    overflow_count = 0;
    PORTB ^= led_mask;
    ++toggle_count;
}

static void timer0_start(void)
{
    TCCR0A = 0;
    TCCR0B = CLOCK_DIV_1024;
    TIMSK0 = OVERFLOW_INTERRUPT;
}

int main(void)
{
    DDRB |= led_mask;
    timer0_start();
    __asm__ volatile("sei");
    for (;;)
        ++idle_loops;
}
