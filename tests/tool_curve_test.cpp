// The orvelkam command: curve, its numbers and its pictures.
#include "eq_reference.h"
#include "tool_test.h"

namespace orvelkam::test {
namespace {

// ---------------------------------------------------------------------------
// The curve

struct CsvRow {
    double hz, db;
};

std::vector<CsvRow> read_csv(const fs::path& path) {
    std::vector<CsvRow> rows;
    const auto lines = lines_of(slurp(path));
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return rows;
    EXPECT_EQ(lines[0], "frequency_hz,gain_db");
    for (size_t i = 1; i < lines.size(); ++i) {
        CsvRow row{};
        char comma = 0;
        std::istringstream(lines[i]) >> row.hz >> comma >> row.db;
        EXPECT_EQ(comma, ',') << lines[i];
        rows.push_back(row);
    }
    return rows;
}

const CsvRow* row_at(const std::vector<CsvRow>& rows, double hz) {
    for (const auto& r : rows)
        if (std::fabs(r.hz - hz) < 1e-3) return &r;
    return nullptr;
}

TEST_F(ToolTest, CurveShowsEachBandsGainAtItsFrequency) {
    // The RBJ designs put exactly these values at the band frequency: a bell its gain, a
    // shelf half of it, a high- or low-pass its Q as a factor.
    const struct {
        const char* name;
        std::string equalization;  // one band; empty: --set on the default bells instead
        std::vector<std::string> sets;
        int rate;
        double hz, db;  // hz 0: the level everywhere
    } cases[] = {
        // clang-format off
      {"bell +6 dB", "", {"--set", "Band 5 Verstärkung=+6 dB"}, 48000, 1000, 6.0},
      {"narrow bell -9 dB", one_band_equalization("glocke", 2000, -9, 8), {}, 48000, 2000, -9.0},
      {"bell near the top at 44.1 kHz", one_band_equalization("glocke", 12000, 12, 4), {}, 44100, 12000, 12.0},
      {"low shelf +8 dB", one_band_equalization("tiefen", 150, 8, 0.7), {}, 48000, 150, 4.0},
      {"high shelf -6 dB", one_band_equalization("hoehen", 6000, -6, 0.7), {}, 96000, 6000, -3.0},
      {"high-pass Q 0.7071", one_band_equalization("hochpass", 80, 0, 0.7071068), {}, 48000, 80, -3.0103},
      {"low-pass Q 2", one_band_equalization("tiefpass", 5000, 0, 2), {}, 48000, 5000, 6.0206},
      {"bell at 20 Hz, Q 30", one_band_equalization("glocke", 20, 10, 30), {}, 48000, 20, 10.0},
      {"output gain", "", {"--set", "Ausgang=-4.5 dB"}, 48000, 0, -4.5},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"curve", "--rate", std::to_string(c.rate), "--csv",
                                         path("curve.csv")};
        if (!c.equalization.empty())
            args.insert(args.end(), {"--eq", write_text("eq.json", c.equalization).string()});
        args.insert(args.end(), c.sets.begin(), c.sets.end());
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto rows = read_csv(file("curve.csv"));
        ASSERT_GT(rows.size(), 500u);
        EXPECT_NEAR(rows.front().hz, 20, 1e-3);
        EXPECT_NEAR(rows.back().hz, 20000, 1e-3);
        if (c.hz == 0) {
            for (const auto& r : rows) EXPECT_NEAR(r.db, c.db, 0.01) << r.hz << " Hz";
            continue;
        }
        const CsvRow* at = row_at(rows, c.hz);
        ASSERT_NE(at, nullptr) << "the band frequency is one of the points";
        EXPECT_NEAR(at->db, c.db, 0.1);
    }
}

// A band as the curve test sets it: the file's key, and the values the plug-in takes.
struct CurveBand {
    const char* key;
    int art;
    double f, db, q;
};

std::string equalization_of(const std::vector<CurveBand>& bands) {
    std::ostringstream text;
    text << "{\"art\": \"tanvik-entzerrung\", \"baender\": [";
    for (size_t i = 0; i < bands.size(); ++i)
        text << (i ? ", " : "") << "{\"art\": \"" << bands[i].key << "\", \"f\": " << bands[i].f
             << ", \"db\": " << bands[i].db << ", \"q\": " << bands[i].q << "}";
    text << "]}";
    return text.str();
}

// |H| of one band from the cookbook, evaluated from its parameters.
double cookbook_magnitude(const CurveBand& band, int rate, double hz) {
    return reference::magnitude(reference::cookbook_row(band.art, rate, band.f, band.db, band.q),
                                rate, hz);
}

TEST_F(ToolTest, CurveIsTheProductOfTheBandsCookbookResponses) {
    // Within 0.01 dB at every point, wherever each band's own level is above -100 dB (deeper
    // in a stop band, 32-bit float output cannot show the plug-in's response that closely).
    constexpr CurveBand kNarrow50 = {"glocke", 0, 50, 24, 30};
    constexpr CurveBand kNarrow1k = {"glocke", 0, 1000, 24, 30};
    const struct {
        const char* name;
        std::vector<CurveBand> bands;
        int rate;
        double output_db;
    } cases[] = {
        // clang-format off
      {"two bells at 50 Hz, +24 dB, Q 30", {kNarrow50, kNarrow50}, 48000, 0},
      {"eight bells at 1 kHz, +24 dB, Q 30", std::vector<CurveBand>(8, kNarrow1k), 48000, 0},
      {"a bell at 20 Hz, Q 30, +24 dB at 768 kHz", {{"glocke", 0, 20, 24, 30}}, 768000, 0},
      {"a bell at 20 Hz, Q 30, -24 dB at 8 kHz", {{"glocke", 0, 20, -24, 30}}, 8000, 0},
      {"steep shelves at 96 kHz", {{"tiefen", 1, 20, 24, 30}, {"hoehen", 2, 20000, -24, 30}, {"tiefen", 1, 300, -24, 0.1}}, 96000, -7},
      {"passes and a notch at 44.1 kHz", {{"hochpass", 3, 20, 0, 30}, {"tiefpass", 4, 20000, 0, 0.1}, {"kerbe", 5, 1000, 0, 0.5}, {"hochpass", 3, 40, 0, 0.5}}, 44100, 12},
      {"the example's bands at 192 kHz", {{"hochpass", 3, 30, 0, 0.707}, {"kerbe", 5, 50, 0, 8}, {"tiefen", 1, 120, 3, 0.7}, {"glocke", 0, 350, -3.5, 1.2}, {"glocke", 0, 2500, 2.5, 0.9}, {"hoehen", 2, 9000, 4, 0.7}, {"tiefpass", 4, 18000, 0, 0.707}}, 192000, 0},
      {"deep stop bands at 48 kHz", {{"hochpass", 3, 20000, 0, 0.1}, {"tiefpass", 4, 20, 0, 0.1}, {"kerbe", 5, 20, 0, 30}}, 48000, 0},
      {"bands above half the rate at 8 kHz", {{"hoehen", 2, 9000, 6, 0.7}, {"glocke", 0, 18000, -6, 4}, {"glocke", 0, 1000, 3, 2}}, 8000, 0},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun run =
            run_tool({"curve", "--eq", write_text("eq.json", equalization_of(c.bands)).string(),
                      "--set", "Ausgang=" + std::to_string(c.output_db), "--rate",
                      std::to_string(c.rate), "--csv", path("c.csv")});
        ASSERT_EQ(run.code, 0) << run.err;
        const auto rows = read_csv(file("c.csv"));
        ASSERT_GT(rows.size(), 500u);
        double worst = 0, worst_hz = 0;
        for (const auto& row : rows) {
            // A band's own point is printed rounded; its true frequency is the band's.
            double hz = row.hz;
            for (const auto& band : c.bands)
                if (std::fabs(std::fmin(0.499 * c.rate, band.f) - hz) < 1e-3)
                    hz = std::fmin(0.499 * c.rate, band.f);
            double product = std::pow(10.0, c.output_db / 20);
            bool measurable = true;
            for (const auto& band : c.bands) {
                const double m = cookbook_magnitude(band, c.rate, hz);
                measurable = measurable && m > 1e-5;
                product *= m;
            }
            if (!measurable) continue;
            const double error = std::fabs(row.db - 20 * std::log10(product));
            if (error > worst) worst = error, worst_hz = row.hz;
        }
        EXPECT_LE(worst, 0.01) << "at " << worst_hz << " Hz";
        EXPECT_NEAR(rows.back().hz, std::min(20000.0, c.rate / 2.0), 1e-6);
    }
}

// Every d="..." of the SVG's paths, and the root's viewBox; false if it is no XML.
struct SvgContent {
    std::string root, view_box;
    std::vector<std::string> paths;
};

bool parse_svg(const std::string& text, SvgContent& svg) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &svg);
    XML_SetStartElementHandler(
        parser, [](void* data, const XML_Char* name, const XML_Char** attributes) {
            auto& s = *static_cast<SvgContent*>(data);
            if (s.root.empty()) s.root = name;
            for (int i = 0; attributes[i]; i += 2) {
                if (s.root == name && std::strcmp(attributes[i], "viewBox") == 0)
                    s.view_box = attributes[i + 1];
                if (std::strcmp(name, "path") == 0 && std::strcmp(attributes[i], "d") == 0)
                    s.paths.push_back(attributes[i + 1]);
            }
        });
    const bool ok =
        XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(parser);
    return ok;
}

// The points of an open path made of M and L commands only; empty for any other path.
std::vector<std::pair<double, double>> polyline(const std::string& d) {
    std::vector<std::pair<double, double>> points;
    std::istringstream in(d);
    std::string command;
    while (in >> command) {
        if (command != "M" && command != "L") return {};
        double x, y;
        if (!(in >> x >> y)) return {};
        points.emplace_back(x, y);
    }
    return points;
}

TEST_F(ToolTest, CurvePictureDrawsTheNumbersOfItsCsv) {
    // Four bands whose whole curve stays inside the drawn range (a notch would run off it).
    const fs::path eq = write_text("eq.json", R"({"art": "tanvik-entzerrung", "baender": [
    {"art": "hochpass", "f": 25, "q": 0.7}, {"art": "glocke", "f": 100, "db": 6, "q": 2},
    {"art": "hoehen", "f": 5000, "db": -4, "q": 0.7}, {"art": "glocke", "f": 700, "db": 3, "ein": false},
    {"art": "tiefpass", "f": 15000, "q": 0.7}]})");
    const ToolRun run =
        run_tool({"curve", "--eq", eq.string(), path("curve.svg"), "--csv", path("curve.csv")});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto rows = read_csv(file("curve.csv"));
    SvgContent svg;
    ASSERT_TRUE(parse_svg(slurp(file("curve.svg")), svg)) << "the SVG is well-formed XML";
    EXPECT_EQ(svg.root, "svg");
    EXPECT_EQ(svg.view_box, "0 0 1200 640");

    // The curve is the longest open polyline. cairo keeps its points in 1/256 px and
    // merges runs of collinear segments, so it holds a subset of the rows.
    std::vector<std::pair<double, double>> curve;
    for (const auto& d : svg.paths)
        if (auto points = polyline(d); points.size() > curve.size()) curve = points;
    ASSERT_GT(curve.size(), rows.size() / 2);

    // x follows log frequency: one straight mapping through the two ends.
    const double x_per_decade = (curve.back().first - curve.front().first) /
                                (std::log10(rows.back().hz) - std::log10(rows.front().hz));
    auto x_of = [&](double hz) {
        return curve.front().first + x_per_decade * (std::log10(hz) - std::log10(rows.front().hz));
    };
    // Every drawn point is a row; its y follows the level by one straight mapping too.
    std::vector<std::pair<double, double>> level_and_y;
    size_t r = 0;
    for (const auto& [x, y] : curve) {
        while (r < rows.size() && x_of(rows[r].hz) < x - 0.02) ++r;
        ASSERT_LT(r, rows.size()) << "no row at x = " << x;
        ASSERT_NEAR(x_of(rows[r].hz), x, 0.02);
        level_and_y.emplace_back(rows[r].db, y);
    }
    double n = 0, sl = 0, sy = 0, sll = 0, sly = 0;
    for (auto [l, y] : level_and_y) n += 1, sl += l, sy += y, sll += l * l, sly += l * y;
    const double y_per_db = (n * sly - sl * sy) / (n * sll - sl * sl);
    const double y_at_0db = (sy - y_per_db * sl) / n;
    EXPECT_LT(y_per_db, 0) << "up is louder";
    for (auto [l, y] : level_and_y) EXPECT_NEAR(y_at_0db + y_per_db * l, y, 0.01) << l << " dB";
    // And the rows that cairo merged away lie on the drawn segments.
    size_t segment = 0;
    for (const auto& row : rows) {
        const double x = x_of(row.hz);
        while (segment + 2 < curve.size() && curve[segment + 1].first < x) ++segment;
        const auto [x0, y0] = curve[segment];
        const auto [x1, y1] = curve[segment + 1];
        const double t = std::clamp((x - x0) / (x1 - x0), 0.0, 1.0);
        EXPECT_NEAR(y0 + t * (y1 - y0), y_at_0db + y_per_db * row.db, 0.02) << row.hz << " Hz";
    }

    // Each band that is on is a point of its own.
    for (double hz : {25, 100, 5000, 15000}) EXPECT_NE(row_at(rows, hz), nullptr) << hz;
    EXPECT_EQ(row_at(rows, 700), nullptr) << "the band that is off";
}

// The level axis that the SVG draws, from the curve's two ends: the polyline's first and
// last points are the first and last rows, so two points give the mapping of dB to y.
std::pair<double, double> drawn_db_range(const std::string& svg_text,
                                         const std::vector<CsvRow>& rows) {
    SvgContent svg;
    EXPECT_TRUE(parse_svg(svg_text, svg));
    std::vector<std::pair<double, double>> curve;
    for (const auto& d : svg.paths)
        if (auto points = polyline(d); points.size() > curve.size()) curve = points;
    if (curve.size() < 2 || rows.size() < 2) return {0, 0};
    const double y_per_db =
        (curve.back().second - curve.front().second) / (rows.back().db - rows.front().db);
    const double y_at_0db = curve.front().second - y_per_db * rows.front().db;
    constexpr double kTop = 74, kBottom = 640 - 66;  // the plot box of a 1200x640 picture
    return {(kBottom - y_at_0db) / y_per_db, (kTop - y_at_0db) / y_per_db};
}

TEST_F(ToolTest, CurveLevelAxisFitsTheResponseUnlessFixed) {
    const std::string two_cuts = R"({"art": "tanvik-entzerrung", "baender": [
        {"art": "glocke", "f": 1000, "db": -24, "q": 12}, {"art": "glocke", "f": 1000, "db": -24, "q": 12},
        {"art": "tiefpass", "f": 19000, "q": 0.7}]})";
    const struct {
        const char* name;
        std::string equalization;
        std::vector<std::string> options;
        double bottom, top;  // expected, when fixed; else the curve must fit
        bool fixed;
    } cases[] = {
        // clang-format off
      {"two narrow cuts reach -48 dB", two_cuts, {}, 0, 0, false},
      {"the example, whose notch may run off", slurp(kExampleEqualization), {}, -12, 12, true},
      {"--db-range fixes it", two_cuts, {"--db-range", "-30:10"}, -30, 10, true},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {
            "curve",       "--eq",  write_text("eq.json", c.equalization).string(),
            path("c.svg"), "--csv", path("c.csv")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const ToolRun run = run_tool(args);
        ASSERT_EQ(run.code, 0) << run.err;
        const auto rows = read_csv(file("c.csv"));
        const auto [bottom, top] = drawn_db_range(slurp(file("c.svg")), rows);
        if (c.fixed) {
            EXPECT_NEAR(bottom, c.bottom, 0.05);
            EXPECT_NEAR(top, c.top, 0.05);
            continue;
        }
        for (const auto& r : rows) {
            EXPECT_GE(r.db, bottom) << r.hz << " Hz";
            EXPECT_LE(r.db, top) << r.hz << " Hz";
        }
        EXPECT_LT(bottom, -44.0);
    }
    EXPECT_EQ(run_tool({"curve", "--db-range", "10:-10", path("c.svg")}).code, 2);
}

// Band markers are the drawn circles of the marker radius (10 px at 1200x640): paths of
// curves only whose box is 20 px wide and high. Their centres, one per circle.
std::vector<std::pair<double, double>> marker_centres(const std::string& svg_text) {
    SvgContent svg;
    EXPECT_TRUE(parse_svg(svg_text, svg));
    std::vector<std::pair<double, double>> centres;
    for (const auto& d : svg.paths) {
        if (d.find('C') == std::string::npos || d.find('L') != std::string::npos) continue;
        std::istringstream in(d);
        double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
        for (std::string word; in >> word;) {
            if (std::isalpha(static_cast<unsigned char>(word[0]))) continue;
            const double x = std::stod(word);
            if (!(in >> word)) break;
            const double y = std::stod(word);
            x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
        if (std::fabs(x1 - x0 - 20) > 0.5 || std::fabs(y1 - y0 - 20) > 0.5) continue;
        const std::pair<double, double> centre{std::round((x0 + x1) / 2),
                                               std::round((y0 + y1) / 2)};
        if (std::find(centres.begin(), centres.end(), centre) == centres.end())
            centres.push_back(centre);
    }
    return centres;
}

TEST_F(ToolTest, CurveMarkersOfBandsAtOneFrequencyDoNotCoverEachOther) {
    const std::string two_at_one = R"({"art": "tanvik-entzerrung", "baender": [
        {"art": "glocke", "f": 1000, "db": 6, "q": 1}, {"art": "glocke", "f": 1000, "db": 3, "q": 4},
        {"art": "glocke", "f": 1000, "db": 0, "q": 2}, {"art": "hoehen", "f": 8000, "db": 3}]})";
    const ToolRun run =
        run_tool({"curve", "--eq", write_text("eq.json", two_at_one).string(), path("c.svg")});
    ASSERT_EQ(run.code, 0) << run.err;
    const auto centres = marker_centres(slurp(file("c.svg")));
    ASSERT_EQ(centres.size(), 4u) << "one marker each, none on top of another";
    for (size_t i = 0; i < centres.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            EXPECT_GE(std::hypot(centres[i].first - centres[j].first,
                                 centres[i].second - centres[j].second),
                      20.0);
}

TEST_F(ToolTest, CurveMarksBandsAboveHalfTheRateWhereTheyAct) {
    // At 8 kHz the plug-in designs bands at 9 and 18 kHz at 3992 Hz (0.499 of the rate).
    const std::string above = R"({"art": "tanvik-entzerrung", "baender": [
        {"art": "hoehen", "f": 9000, "db": 6, "q": 0.7}, {"art": "glocke", "f": 18000, "db": -6, "q": 4},
        {"art": "glocke", "f": 1000, "db": 3, "q": 2}]})";
    const ToolRun run =
        run_tool({"curve", "--rate", "8000", "--eq", write_text("eq.json", above).string(),
                  path("c.svg"), "--csv", path("c.csv")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("3992 Hz"), std::string::npos) << run.err;
    const auto rows = read_csv(file("c.csv"));
    ASSERT_NE(row_at(rows, 3992), nullptr) << "where they act is a point of the curve";
    EXPECT_NEAR(rows.back().hz, 4000, 1e-6);

    SvgContent svg;
    ASSERT_TRUE(parse_svg(slurp(file("c.svg")), svg));
    std::vector<std::pair<double, double>> curve;
    for (const auto& d : svg.paths)
        if (auto points = polyline(d); points.size() > curve.size()) curve = points;
    ASSERT_GE(curve.size(), 2u);
    const auto acting = curve[curve.size() - 2];  // 3992 Hz, just before 4 kHz
    auto centres = marker_centres(slurp(file("c.svg")));
    ASSERT_EQ(centres.size(), 3u);
    std::sort(centres.begin(), centres.end());
    // The 1 kHz bell, then the two that act at 3992 Hz: the first on the curve there, the
    // second beside it, none out at 9 or 18 kHz.
    EXPECT_LT(centres[0].first, acting.first - 100);
    EXPECT_NEAR(centres[1].first, acting.first, 1);
    EXPECT_NEAR(centres[1].second, acting.second, 1);
    EXPECT_NEAR(centres[2].first, acting.first + 22, 1);
}

TEST_F(ToolTest, CurveSummaryGoesToStandardErrorAndAFullOutputSaysWhy) {
    SKIP_UNLESS_ROOT();
    const fs::path full = file("full");
    ASSERT_EQ(mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << "like /dev/full";
    // The picture is written and the summary told; nothing was meant for standard output.
    EXPECT_EQ(wait_for(start_tool({"curve", path("c.svg")}, {}, full.string(), path("err"))), 0)
        << slurp(file("err"));
    EXPECT_NE(slurp(file("err")).find("c.svg: response at 48000 Hz"), std::string::npos)
        << slurp(file("err"));
    EXPECT_TRUE(fs::exists(file("c.svg")));
    const ToolRun run = run_tool({"curve", "--csv", path("c.csv")});
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("c.csv: response at"), std::string::npos) << run.err;
    // The numbers on a full disk: the system's reason.
    EXPECT_EQ(wait_for(start_tool({"curve", "--csv", "-"}, {}, full.string(), path("err"))), 9);
    EXPECT_NE(slurp(file("err")).find("cannot write to standard output: No space left on device"),
              std::string::npos)
        << slurp(file("err"));
    EXPECT_EQ(slurp(file("err")).find("Bad file descriptor"), std::string::npos);
}

TEST_F(ToolTest, CurvePngDecodesAtTheAskedSize) {
    const ToolRun run =
        run_tool({"curve", "--eq", kExampleEqualization, "--size", "800x450", path("curve.png")});
    ASSERT_EQ(run.code, 0) << run.err;
    cairo_surface_t* png = cairo_image_surface_create_from_png(path("curve.png").c_str());
    ASSERT_EQ(cairo_surface_status(png), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(png), 800);
    EXPECT_EQ(cairo_image_surface_get_height(png), 450);
    // Not a blank page: a good part of it is drawn in some colour.
    cairo_surface_flush(png);
    const unsigned char* data = cairo_image_surface_get_data(png);
    const int stride = cairo_image_surface_get_stride(png);
    size_t coloured = 0;
    for (int y = 0; y < 450; ++y)
        for (int x = 0; x < 800; ++x) {
            const unsigned char* p = data + y * stride + 4 * x;
            coloured += std::abs(p[0] - p[2]) > 40;  // blue and red differ: not grey, not white
        }
    EXPECT_GT(coloured, 800u * 450u / 100u);
    cairo_surface_destroy(png);
    EXPECT_EQ(listing(), std::vector<std::string>{"curve.png"});
}

}  // namespace
}  // namespace orvelkam::test
