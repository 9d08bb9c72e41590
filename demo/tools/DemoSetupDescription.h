#pragma once
// The demo's binary setup file described in words: a small line-based text
// (demo/gwSetup.txt) read into the records of a binary setup file.
//
// Lines (a "#" starts a comment; a text in double quotes at the end of a
// line is the comment that the file gives the port, device or object):
//   general ip=A.B.C.D/PREFIX gateway=A.B.C.D configuration-version=N
//   port INDEX KIND [tcp-server=PORT | tcp-client=A.B.C.D:PORT]
//        [link=N] [asdu=N] [ioa-length=N] [polling-timeout=MS] [delay=MS]
//        [remove-count=N] [remove-time=S]
//     KIND: iec104-slave, modbus-master, web-server, event-generator (its
//     devices' inputs change by fixed rules), transparent (a port whose
//     channel runs no protocol of its own)
//   device PORT [link=N]            the objects that follow belong to it
//   device formulas                 the objects that follow are formula
//                                   results (this device comes last)
//   objects                         the objects that follow belong to no device
//   KIND ADDRESS [master=N] [format=N] [float] [scale=MIN:MAX] [raw=MIN:MAX]
//        [select] [= OPERAND [OPERATION OPERAND]...]
//     KIND: di, ai, counter, do, ao; ADDRESS is the object's address towards
//     control centres (its information object address); master= its
//     address at the device (a Modbus reference such as 40001); format= the
//     device's value format; float: sent as a short floating-point value.
//     A formula result takes the first operand and combines it with each
//     further one in turn; an OPERAND is an object (KIND:ADDRESS, di:11) or
//     a number, an OPERATION one of + - * / and or xor < >.
// Errors throw std::runtime_error naming the line.
#include <string>

#include "setup/support/SetupFileBuilder.h"

namespace kavex::demo {

kavex::test::SetupFileBuilder BuildDemoSetup(const std::string& description);

} // namespace kavex::demo
