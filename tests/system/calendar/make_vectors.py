#!/usr/bin/env python3
"""Writes the calendar test vectors with Python's own calendar arithmetic.

Run once from this folder; the generated files are committed and read by the
C++ tests, which therefore do not need Python.

calendar_vectors.csv, one instant per line:
    year,month,day,hour,minute,second,seconds_since_epoch,weekday,yearday
  weekday 0 = Sunday, yearday 0 = 1 January. For every year 1 to 2100: the
  first second of the year, the last second of February and one instant
  picked by a fixed pseudo-random sequence.

last_sundays.csv, one year per line:
    year,last_sunday_of_march,last_sunday_of_october
"""
import calendar
import datetime
import random

EPOCH = datetime.datetime(1970, 1, 1)


def row(dt):
    delta = dt - EPOCH
    seconds = delta.days * 86400 + delta.seconds
    weekday = (dt.weekday() + 1) % 7
    yearday = dt.timetuple().tm_yday - 1
    return "%d,%d,%d,%d,%d,%d,%d,%d,%d" % (
        dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
        seconds, weekday, yearday)


def last_sunday(year, month):
    last = calendar.monthrange(year, month)[1]
    day = datetime.date(year, month, last)
    return last - (day.weekday() + 1) % 7


def main():
    rng = random.Random(20160428)
    with open("calendar_vectors.csv", "w") as out:
        out.write("# year,month,day,hour,minute,second,seconds,weekday,yearday\n")
        for year in range(1, 2101):
            out.write(row(datetime.datetime(year, 1, 1)) + "\n")
            february = calendar.monthrange(year, 2)[1]
            out.write(row(datetime.datetime(year, 2, february, 23, 59, 59)) + "\n")
            month = rng.randint(1, 12)
            day = rng.randint(1, calendar.monthrange(year, month)[1])
            out.write(row(datetime.datetime(
                year, month, day, rng.randint(0, 23), rng.randint(0, 59),
                rng.randint(0, 59))) + "\n")
    with open("last_sundays.csv", "w") as out:
        out.write("# year,march,october\n")
        for year in range(1, 2101):
            out.write("%d,%d,%d\n" % (year, last_sunday(year, 3), last_sunday(year, 10)))


if __name__ == "__main__":
    main()
