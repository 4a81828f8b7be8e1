#pragma once
// How a photographed page lies in its image, as its recognised lines show
// it: turned about its centre, or, for a phone held not quite flat over it,
// seen at a slant (its lines converging to one side, its columns' edges
// converging up or down). The lines' places on the page straightened come
// from mapping their corners through it.

#include <array>
#include <optional>
#include <utility>
#include <vector>

namespace kordo::app {

// The middle of the values (the upper of the two middles of an even count); 0 of none.
double median(std::vector<double> v);

// One recognised line as the four corners of its box give it, in the page
// image's pixels: the middles of its left and right ends, its height across.
struct ReadLine {
    double left_x = 0, left_y = 0, right_x = 0, right_y = 0;
    double height = 0;
    bool long_line = false;  // long enough for its corners to tell its slope
};

// The mapping of the page image onto the page straightened. A plain turn
// maps a point as the turn about the centre by atan(tilt) does; a slanted
// view maps it through a projective mapping that sets the lines level and
// the columns' edges upright, the page's centre staying where it is.
class PageStraightening {
public:
    PageStraightening(std::pair<double, double> centre, double tilt) : centre_(centre), tilt_(tilt) {}
    // The page seen at a slant, as `lines` show it beyond doubt; none where
    // they show a plain turn, too little, or no one slant. `scale` is half
    // the page's longer side, `tilt` the page's turn as its lines' middle
    // slope tells it.
    static std::optional<PageStraightening> slanted(const std::vector<ReadLine>& lines,
                                                    std::pair<double, double> centre, double scale, double tilt);
    std::pair<double, double> operator()(double x, double y) const;

private:
    std::pair<double, double> centre_;
    double tilt_ = 0;
    double scale_ = 1;
    // (u, v, 1) in units of `scale_` about the centre to the straightened page, row by row.
    std::optional<std::array<double, 9>> projective_;
};

}  // namespace kordo::app
