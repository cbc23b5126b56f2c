/* A clock stopped at the second that WORDGEN_STOPPED_CLOCK gives, preloaded
 * into a 32-bit program that libfaketime cannot stop, such as the 32-bit
 * wine, whose calls take a 64-bit time: the calls of the real-time clock,
 * with a 32-bit or a 64-bit time, give that second; all others, and other
 * clocks, are the system's.  tests/windows32_vm.sh builds it with
 * "cc -m32 -shared". */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

/* glibc's time with 64 bits on a 32-bit system. */
struct timespec64 {
  int64_t tv_sec;
  int32_t tv_nsec;
  int32_t padding;
};

struct timeval64 {
  int64_t tv_sec;
  int64_t tv_usec;
};

static int64_t Stopped(void) {
  const char* second = getenv("WORDGEN_STOPPED_CLOCK");
  return second ? strtoll(second, NULL, 10) : -1;
}

static int IsRealTime(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

int __clock_gettime64(clockid_t clock, struct timespec64* now) {
  if (IsRealTime(clock) && Stopped() >= 0) {
    now->tv_sec = Stopped();
    now->tv_nsec = 0;
    return 0;
  }
  int (*real)(clockid_t, struct timespec64*) =
      (int (*)(clockid_t, struct timespec64*))dlsym(RTLD_NEXT,
                                                    "__clock_gettime64");
  return real(clock, now);
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  if (IsRealTime(clock) && Stopped() >= 0) {
    now->tv_sec = (time_t)Stopped();
    now->tv_nsec = 0;
    return 0;
  }
  int (*real)(clockid_t, struct timespec*) =
      (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  return real(clock, now);
}

int __gettimeofday64(struct timeval64* now, void* zone) {
  if (Stopped() >= 0) {
    now->tv_sec = Stopped();
    now->tv_usec = 0;
    return 0;
  }
  int (*real)(struct timeval64*, void*) =
      (int (*)(struct timeval64*, void*))dlsym(RTLD_NEXT, "__gettimeofday64");
  return real(now, zone);
}

int gettimeofday(struct timeval* now, void* zone) {
  if (Stopped() >= 0) {
    now->tv_sec = (time_t)Stopped();
    now->tv_usec = 0;
    return 0;
  }
  int (*real)(struct timeval*, void*) =
      (int (*)(struct timeval*, void*))dlsym(RTLD_NEXT, "gettimeofday");
  return real(now, zone);
}

int64_t __time64(int64_t* now) {
  const int64_t second = Stopped();
  if (second < 0) {
    int64_t (*real)(int64_t*) = (int64_t(*)(int64_t*))dlsym(RTLD_NEXT,
                                                            "__time64");
    return real(now);
  }
  if (now) *now = second;
  return second;
}

time_t time(time_t* now) {
  const int64_t second = Stopped();
  if (second < 0) {
    time_t (*real)(time_t*) = (time_t(*)(time_t*))dlsym(RTLD_NEXT, "time");
    return real(now);
  }
  if (now) *now = (time_t)second;
  return (time_t)second;
}
