#pragma once
// The pages of a PDF that must not go to a renderer: a page draws a picture
// whose declared size is over the picture bound (an image of its resources,
// inherited or its own, or of a form it draws at any depth). A renderer walks
// every declared pixel whatever the data hold, so such a page is judged from
// its dictionaries before any pixel is made, as the picture import judges a
// picture.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kordo::core {

struct PdfPageRefusal {
    std::size_t page = 0;  // 0-based, in the page tree's order
    std::string reason;
};

// The refused pages in page order; none for a file without a page tree, an
// encrypted one or no PDF at all (the renderer says what it makes of those).
std::vector<PdfPageRefusal> pdf_refused_pages(std::string_view bytes);

}  // namespace kordo::core
