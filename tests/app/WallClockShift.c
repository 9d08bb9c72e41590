/* Loaded into a gateway under test (LD_PRELOAD): shifts the process's
 * wall-clock readings by an amount the test sets while the process runs,
 * so that the test steps the gateway's wall clock as a clock
 * synchronisation would, without any clock of the machine being set.
 *
 * The shift, in microseconds, is a signed 64-bit word at the start of the
 * file KAVEX_WALL_CLOCK_SHIFT_FILE names (mapped shared; the test maps it
 * too and stores the word atomically). Without the variable, or without a
 * readable file of 8 bytes, the readings pass unchanged. Only the wall
 * clock's readings move (gettimeofday, time, clock_gettime of the real-time
 * clocks); the monotonic and boot clocks pass unchanged, and nothing here
 * sets any clock. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int (*real_gettimeofday)(struct timeval*, void*);
static int (*real_clock_gettime)(clockid_t, struct timespec*);
static const int64_t* shift_word;

/* Looked up at the first reading too: another library's start may read
 * the clock before this one's has run. */
static void resolve(void)
{
    if (real_gettimeofday == NULL)
        real_gettimeofday = (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
    if (real_clock_gettime == NULL)
        real_clock_gettime = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
}

__attribute__((constructor)) static void wall_clock_shift_start(void)
{
    resolve();
    const char* path = getenv("KAVEX_WALL_CLOCK_SHIFT_FILE");
    if (path == NULL)
        return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    void* map = mmap(NULL, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (map != MAP_FAILED)
        shift_word = (const int64_t*)map;
}

static int64_t shift_us(void)
{
    return shift_word != NULL ? __atomic_load_n(shift_word, __ATOMIC_RELAXED) : 0;
}

static void shift_timespec(struct timespec* ts, int64_t us)
{
    int64_t ns = (int64_t)ts->tv_nsec + (us % 1000000) * 1000;
    time_t sec = ts->tv_sec + (time_t)(us / 1000000);
    if (ns < 0) {
        ns += 1000000000;
        --sec;
    } else if (ns >= 1000000000) {
        ns -= 1000000000;
        ++sec;
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)ns;
}

int clock_gettime(clockid_t clock, struct timespec* ts)
{
    resolve();
    const int result = real_clock_gettime(clock, ts);
    if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE))
        shift_timespec(ts, shift_us());
    return result;
}

int gettimeofday(struct timeval* tv, void* tz)
{
    resolve();
    const int result = real_gettimeofday(tv, tz);
    if (result == 0) {
        struct timespec ts = {tv->tv_sec, tv->tv_usec * 1000};
        shift_timespec(&ts, shift_us());
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return result;
}

time_t time(time_t* out)
{
    struct timespec ts;
    resolve();
    real_clock_gettime(CLOCK_REALTIME, &ts);
    shift_timespec(&ts, shift_us());
    if (out != NULL)
        *out = ts.tv_sec;
    return ts.tv_sec;
}
