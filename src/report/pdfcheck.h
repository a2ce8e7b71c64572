#pragma once

// Whether what a browser left at the PDF's path is the printed report: a browser that
// could not load the document prints its own error page (or writes it out as it is) and
// still exits cleanly, so a clean exit and a non-empty file prove nothing.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velora::report {

// The <title> of an HTML document with its character references decoded; empty when it
// has none.
std::string documentTitle(std::string_view html);

// The pages a PDF declares: its /Type /Page objects, or the /Count of its page tree when
// that is larger (pages kept in compressed object streams are not seen one by one).
int pdfPageCount(std::string_view pdf);

// Every /Title text string of a PDF that it carries uncompressed (the document
// information dictionary among them), as UTF-8: literal and hexadecimal strings, UTF-16
// (with its byte-order mark) and the 8-bit encoding alike.
std::vector<std::string> pdfTitles(std::string_view pdf);

// Why pdf is not the print of a document titled title: not a PDF, no page, or another
// title (a browser's error page carries its own). No error when it is; an empty title is
// not checked.
Error checkPrintedPDF(std::string_view pdf, std::string_view title);

}  // namespace velora::report
