// Telling the printed report from whatever else a browser may leave at the PDF's name.
#include <gtest/gtest.h>

#include "report/pdfcheck.h"

namespace velora::report {
namespace {

using namespace std::string_literals;

// Checks the chain that decides whether a browser's output is the report that was asked for. The
// wanted title is read from the HTML, the page count and titles are read from the raw PDF bytes,
// and checkPrintedPDF combines these into an error or none. The inputs are small hand-written
// fragments, not complete PDF files, so the readers have to work by scanning rather than by
// following a valid file structure.
TEST(PdfCheck, DocumentTitle) {
  // Tag names match in any case and may carry attributes, but "titles" is a different tag. White
  // space is trimmed and runs become one space. References that name no character, such as &bogus;
  // or the lone surrogate &#xD800;, stay as written, and an unclosed title gives an empty string.
  const struct {
    std::string html, title;
  } cases[] = {
      {"<!DOCTYPE html><html><head><title>Velora Monitor report</title>", "Velora Monitor report"},
      {"<TITLE lang=en>\n  Tom&#39;s &amp; Jo&#x27;s\treport </TITLE>", "Tom's & Jo's report"},
      {"<title>&lt;b&gt; &quot;x&quot; &#8212; &bogus; &#xD800;</title>",
       "<b> \"x\" — &bogus; &#xD800;"},
      {"<titles>no</titles><title>yes</title>", "yes"},
      {"<p>no title</p>", ""},
      {"<title>never closed", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(documentTitle(c.html), c.title) << c.html;
}

TEST(PdfCheck, PagesAndTitles) {
  // With no page objects the page tree's /Count is used, which gives 5 in the second case; a
  // /Count outside a /Pages object is ignored. A missing last hexadecimal digit reads as 0, so <41
  // 4> is 0x41 0x40, "A@". An unpaired surrogate becomes U+FFFD and the text after it survives.
  const struct {
    const char* what;
    std::string pdf;
    int pages;
    std::vector<std::string> titles;
  } cases[] = {
      {"as Chromium writes it",
       "%PDF-1.4\n1 0 obj\n<</Title (Velora Monitor report)\n/Producer (Skia/PDF m156)>>\nendobj\n"
       "3 0 obj\n<</Type /Page\n/Parent 2 0 R>>\nendobj\n4 0 obj\n<</Type /Page>>\nendobj\n"
       "2 0 obj\n<</Type /Pages\n/Count 2\n/Kids [3 0 R 4 0 R]>>\nendobj\n",
       2,
       {"Velora Monitor report"}},
      {"names written tight, pages only counted by the tree",
       "%PDF-1.7\n2 0 obj<</Type/Pages/Kids[]/Count 5>>endobj 5 0 obj<</Title(a\\(b\\) \\\\c)>>",
       5,
       {"a(b) \\c"}},
      {"UTF-16 in hexadecimal, octal escapes in the 8-bit encoding",
       "%PDF-1.4\n<</Type /Page>>\n<</Title <FEFF0052 00E9 2014 D83D DE00>>>\n"
       "<</Title (caf\\351\\\n)>>",
       1,
       {"Ré—😀", "café"}},
      {"other names are not pages or titles",
       "%PDF-1.4\n<</Type /PageLabel /TitleX (no) /Count 3>>\n<</Type /Pages /Count 0>>",
       0,
       {}},
      {"a broken surrogate and an odd hexadecimal digit",
       "%PDF-1.4\n<</Title <FEFFD800 0041>>><</Title <41 4>>",
       0,
       {"\xEF\xBF\xBD"
        "A",
        "A@"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pdfPageCount(c.pdf), c.pages) << c.what;
    EXPECT_EQ(pdfTitles(c.pdf), c.titles) << c.what;
  }
}

TEST(PdfCheck, ThePrintedReportOnly) {
  const std::string report = "%PDF-1.4\n<</Title (Velora Monitor report)>>\n<</Type /Page>>\n";
  // A false Error means success, so these two lines expect the PDF to be accepted.
  EXPECT_FALSE(checkPrintedPDF(report, "Velora Monitor report"));
  EXPECT_FALSE(checkPrintedPDF(report, "")) << "no title to compare";
  // The cases follow the order of the checks: empty, not a PDF, no pages, no title, another title.
  // The HTML case contains the right title and is still refused for its missing PDF header. The
  // last case appends a NUL through std::string, since a plain literal would end there.
  const struct {
    std::string pdf, error;
  } cases[] = {
      {"", "the browser wrote no PDF"},
      {"<html><title>Velora Monitor report</title>",
       "the browser wrote something that is not a PDF"},
      {"%PDF-1.4\n<</Title (Velora Monitor report)>>", "the browser's PDF has no pages"},
      {"%PDF-1.4\n<</Type /Page>>", "the browser's PDF does not carry the report's title"},
      {"%PDF-1.4\n<</Type /Page>><</Title (This page isn\\220t working)>>",
       "the browser printed another page (\"This page isn’t working\") instead of the report"},
      {"%PDF-1.4\n<</Type /Page>><</Title <FEFF00FF>>>" + std::string(1, '\0') + "\xff",
       "the browser printed another page (\"ÿ\") instead of the report"},
  };
  for (const auto& c : cases) {
    const Error err = checkPrintedPDF(c.pdf, "Velora Monitor report");
    EXPECT_EQ(err ? err.text() : "", c.error) << c.pdf;
  }
}

}  // namespace
}  // namespace velora::report
