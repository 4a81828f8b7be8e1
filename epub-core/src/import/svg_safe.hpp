#pragma once
// SVG pictures made as harmless as the chapters around them. An SVG file is a
// document: it can carry scripts, event handlers, links to anywhere, frames of
// HTML and entities that expand without end. What a book keeps of one is
// written afresh from what it means: SVG elements that draw, with their
// attributes, and nothing that runs, loads or links outside the picture.

#include <string>
#include <string_view>

#include "epub-core/src/base/result.hpp"

namespace kordo::core {

// The SVG document `content` written again with only what draws: elements
// of SVG's drawing, text, paint and filter vocabulary (script, foreignObject,
// animation and any other element go with everything inside them), written
// without prefix whatever prefix named SVG; their attributes without event
// handlers, other namespaces or addresses that leave the picture (a reference
// stays only when it names a place in the picture, "#…", or is a picture
// given inline, data:image/…). Styles keep only drawing properties whose
// values load nothing (url() only as "#…" where a property names an element),
// and sheets only their plain rules. A link whose address went is no link:
// its content stays. No comments, processing instructions or document type
// are kept; a document that declares entities, or is no well-formed SVG, is
// refused with a short Chinese reason. Writing a result again gives it back
// unchanged.
Result<std::string> safe_svg(std::string_view content);

}  // namespace kordo::core
