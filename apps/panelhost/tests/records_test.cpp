/*
 * Pins down the text forms of the records: the JSON they write and read back, the web form reader,
 * the diagnostic texts and the console line printers. Written texts are compared byte for byte,
 * while readers return either a record or an error whose message is checked as well. Refused
 * inputs go in batches through `expect_refusals`, each row holding a label, the input and the
 * exact message. The last tests run several threads against captured standard output and then take
 * the capture apart line by line. The threads must have ended, and queued lines must have been
 * flushed, before that capture is read.
 */
#include "panelhost/core/records.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "panelhost/startup/startup.hpp"
#include "state_test_support.hpp"

#include "panelhost/util/debug_text.hpp"
#include "panelhost/util/record_json.hpp"

namespace panelhost {
namespace {

// The two raw literals are joined by the compiler, so no line break or space enters the expected
// text. The station count is 0 here, whereas a JSON text that leaves the member out reads as 1.
constexpr const char* kNoProjectJson =
    R"({"name":"<none>","read_time":0,"project_type":"","csv_data":"","numberofstations":0,)"
    R"("numberofrepeats":1,"auto_move":false,"randomise":false,"latitude":0.0,"longitude":0.0,"elevation":0.0})";

// The whole text is compared, so a moved member, an added space or a `0` where `0.0` belongs makes
// it fail.
TEST(RecordJson, NoProjectSettingsAreWrittenCompactInDeclarationOrder) {
  EXPECT_EQ(ProjectSettings::no_project().to_json(), kNoProjectJson);
}

// The digits have to be chosen at 32-bit width. 0.1f is not exactly 0.1, and going through double
// would bring out 0.10000000149011612 instead of `0.1`.
TEST(RecordJson, FloatsAreWrittenInTheShortestFormOfTheirOwnWidth) {
  struct Case {
    float f;
    const char* text;
  };
  // 16777216 is 2^24, the end of the range in which every whole number has its own float, and
  // 3.4028235e38 is the largest finite float. Whole values keep a `.0`, so they still look like
  // floating point. JSON has no infinity or NaN, hence `null`.
  const Case f32_cases[] = {
      {0.1f, "0.1"},
      {0.001f, "0.001"},
      {0.85f, "0.85"},
      {1.0f, "1.0"},
      {-2.0f, "-2.0"},
      {16777216.0f, "16777216.0"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : f32_cases) {
    EXPECT_EQ(json_f32(c.f), c.text) << c.text;
    // Whatever the digits, the text reads back to the same 32-bit value.
    if (std::isfinite(c.f)) {
      const std::string text = json_f32(c.f);  // the reader only views its text
      JsonPull p(text);
      // Exact equality is meant here: a shortened text is only right if it picks out the very same
      // float. Infinity and NaN are kept out by the check above, since `null` holds no number to
      // read.
      EXPECT_EQ(p.read_f32(), c.f);
    }
  }
  EXPECT_EQ(json_f64(0.0), "0.0");
  EXPECT_EQ(json_f64(1.0), "1.0");
  EXPECT_EQ(json_f64(0.1), "0.1");
  // The same float widened to double needs 17 digits, because at 64-bit width the shorter `0.1`
  // names a different value.
  EXPECT_EQ(json_f64(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(json_f64(1e300), "1e300");
  EXPECT_EQ(json_f64(-std::numeric_limits<double>::infinity()), "null");
}

TEST(RecordJson, TextsUseTheLiveValueEscapes) {
  std::string out;
  append_json_string(out, "a\"b\\c\b\f\n\r\t\x01\x1f\x7f\xC3\xA9");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\"");
  out.clear();
  // One U+FFFD per invalid sequence, as the value encoding decodes, not one per byte.
  const std::string fffd = "\xEF\xBF\xBD";
  // E2 82 is two bytes of a three-byte sequence and still yields a single replacement. The literal
  // before `b` is split because a hex escape takes in every hex digit that follows, so `\x98b`
  // would be read as one escape.
  const std::pair<std::string, std::string> invalid[] = {
      {"bad\xFFtail", "bad" + fffd + "tail"},
      {"cut\xE2\x82", "cut" + fffd},  // three-byte sequence cut off
      {"a\xF0\x9F\x98"
       "b",
       "a" + fffd + "b"},                       // four-byte sequence cut off
      {"\"\xE2\x82\n", "\\\"" + fffd + "\\n"},  // escapes still apply around it
  };
  for (const auto& [in, want] : invalid) {
    // The function is handed a string to append to, so each row starts from an empty one to see
    // its own text alone.
    out.clear();
    append_json_string(out, in);
    EXPECT_EQ(out, "\"" + want + "\"");
  }
}

TEST(ProjectSettingsJson, RoundTripsInBothForms) {
  ProjectSettings s;
  // Non-ASCII letters, quotes and a line break in one value make the round trip depend on the
  // reader undoing each escape the writer applied.
  s.name = "Süd \"rim\"\n";
  s.read_time = 30;
  s.project_type = "prenumbered";
  s.csv_data = "a,b\r\nc";
  s.numberofstations = 12;
  s.numberofrepeats = 3;
  s.auto_move = true;
  s.randomise = true;
  s.latitude = -33.918861;
  s.longitude = 18.4233;
  s.elevation = 1.0e-3;
  const auto back = ProjectSettings::from_json(s.to_json());
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, s);

  // In the array form the position picks the member, in declaration order. The last two values,
  // `2` and `-3`, are whole numbers and are still accepted for floating point members; the
  // reverse, a fraction for a count, is refused.
  const auto arr = ProjectSettings::from_json(R"(["p", 30, "adhoc", "", 2, 3, true, false, 1.5, 2, -3])");
  ASSERT_TRUE(arr) << arr.error().display();
  EXPECT_EQ(arr->numberofstations, 2u);
  EXPECT_EQ(arr->longitude, 2.0);
  EXPECT_EQ(arr->elevation, -3.0);
}

// Five members may be absent: the text data, both counts and both flags. The unknown `extra`
// member is skipped together with its nested object and array, so texts with additional members
// stay readable.
TEST(ProjectSettingsJson, AbsentOptionalMembersTakeTheReaderDefaults) {
  const auto s = ProjectSettings::from_json(
      R"({"name":"p","read_time":5,"project_type":"adhoc","latitude":1,"longitude":2,"elevation":3,"extra":{"x":[1,2]}})");
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->csv_data, "");
  EXPECT_EQ(s->numberofstations, 1u);  // not the no-project 0
  EXPECT_EQ(s->numberofrepeats, 1u);
  EXPECT_FALSE(s->auto_move);
  EXPECT_FALSE(s->randomise);
}

using testing::expect_refusals;

TEST(ProjectSettingsJson, ReaderRefusals) {
  // Holds no braces and leaves out the required `elevation`, so each row below must add that
  // member and can then append its own fault after it.
  const std::string base = R"("name":"p","read_time":5,"project_type":"a","latitude":1,"longitude":2)";
  // A repeated name is reported before its value is looked at: the second `read_time` is 30.5, yet
  // the message is about the duplicate. 4294967296 is 2^32, one more than a u32 holds. The
  // three-value array reports length 8 because positions 3 to 7 have defaults and are filled in,
  // and the first position that cannot be is 8, `latitude`. Twelve values fail differently: eleven
  // are read and the rest is trailing text.
  expect_refusals<ProjectSettings>({
      {"missing latitude", R"({"name":"p","read_time":5,"project_type":"a","longitude":2,"elevation":3})",
       "missing field `latitude`"},
      {"repeated after a valid value", "{" + base + R"(,"elevation":3,"read_time":30.5})",
       "duplicate field `read_time`"},
      {"fraction", R"({"name":"p","read_time":30.5,"project_type":"a","latitude":1,"longitude":2,"elevation":3})",
       "invalid type: floating point `30.5`, expected u32"},
      {"negative", R"({"name":"p","read_time":-1,"project_type":"a","latitude":1,"longitude":2,"elevation":3})",
       "invalid value: integer `-1`, expected u32"},
      {"too large",
       R"({"name":"p","read_time":4294967296,"project_type":"a","latitude":1,"longitude":2,"elevation":3})",
       "invalid value: integer `4294967296`, expected u32"},
      {"null coordinate", "{" + base + R"(,"elevation":null})", "invalid type: null, expected f64"},
      {"text coordinate", "{" + base + R"(,"elevation":"3"})", "invalid type: string \"3\", expected f64"},
      {"duplicate with equal values", "{" + base + R"(,"elevation":3,"name":"p"})", "duplicate field `name`"},
      {"trailing text", "{" + base + R"(,"elevation":3} x)", "trailing characters"},
      {"short array", R"(["p",30,"adhoc"])", "invalid length 8, expected struct ProjectSettings with 11 elements"},
      {"long array", R"(["p",30,"a","",1,1,false,false,1,2,3,4])", "trailing characters"},
      {"not a record", "42", "invalid type: integer `42`, expected struct ProjectSettings"},
      {"text", R"("p")", "invalid type: string \"p\", expected struct ProjectSettings"},
      {"empty", "", "EOF while parsing a value"},
      {"unfinished object", R"({"name":"p")", "EOF while parsing an object"},
      {"unfinished string", R"({"name":"p)", "EOF while parsing a string"},
      {"unfinished array", R"(["p",30)", "EOF while parsing a list"},
      {"boolean text", "{" + base + R"(,"elevation":3,"auto_move":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"bad literal", "{" + base + R"(,"elevation":3,"auto_move":tru})", "expected ident"},
      {"trailing comma", "{" + base + R"(,"elevation":3,})", "trailing comma"},
      {"out of range", "{" + base + R"(,"elevation":1e400})", "number out of range"},
  });
}

TEST(ProjectSettingsJson, ErrorsCarryTheLineAndColumn) {
  const auto r = ProjectSettings::from_json("{\n  \"name\": 5\n}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().line, 2u);
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected a string");
  // The column is taken from the error itself, so this fixes the layout of the diagnostic text
  // without fixing which column is reported.
  EXPECT_EQ(r.error().debug(), "Error(\"invalid type: integer `5`, expected a string\", line: 2, column: " +
                                   std::to_string(r.error().column) + ")");
}

// Writing and reading are not symmetric here. A NaN latitude is written without complaint as
// `null`, but the reader wants a number, so such a record cannot be loaded again from its own
// text.
TEST(ProjectSettingsJson, NonFiniteCoordinatesAreWrittenAsNullAndRefusedBack) {
  ProjectSettings s;
  s.latitude = std::nan("");
  const std::string text = s.to_json();
  EXPECT_NE(text.find("\"latitude\":null"), std::string::npos);
  const auto r = ProjectSettings::from_json(text);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: null, expected f64");
}

// Three members may be absent, and `alpha_factor` then becomes 1, not 0. Whole numbers in the
// input come back with `.0` for floating point members, while the integer `temp_sensor` stays `0`.
TEST(StationCalibrationJson, DefaultsRoundTripAndRefusals) {
  const auto c = StationCalibration::from_json(
      R"({"tilt_max_x":1,"tilt_max_y":2,"scale_factor":3,"bias":4,"temp_coeff":5,"drift_start_ts":6,"drift_coeff":7})");
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->alpha_factor, 1.0);
  EXPECT_EQ(c->temp_sensor, 0u);
  EXPECT_EQ(c->pressure_coeff, 0.0);
  EXPECT_EQ(c->to_json(),
            R"({"tilt_max_x":1.0,"tilt_max_y":2.0,"scale_factor":3.0,"alpha_factor":1.0,"bias":4.0,"temp_coeff":5.0,)"
            R"("temp_sensor":0,"drift_start_ts":6.0,"drift_coeff":7.0,"pressure_coeff":0.0})");
  const auto back = StationCalibration::from_json(c->to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *c);

  // `1.0` is refused for the integer member although its value is whole: the written form decides.
  // The three-value array reports length 4, since position 3, `alpha_factor`, is filled from its
  // default and position 4, `bias`, has none.
  expect_refusals<StationCalibration>({
      {"float sensor",
       R"({"tilt_max_x":1,"tilt_max_y":2,"scale_factor":3,"bias":4,"temp_coeff":5,"temp_sensor":1.0,"drift_start_ts":6,"drift_coeff":7})",
       "invalid type: floating point `1.0`, expected u32"},
      {"missing bias",
       R"({"tilt_max_x":1,"tilt_max_y":2,"scale_factor":3,"temp_coeff":5,"drift_start_ts":6,"drift_coeff":7})",
       "missing field `bias`"},
      {"short array", "[1,2,3]", "invalid length 4, expected struct StationCalibration with 10 elements"},
  });
}

// Unlike the JSON, this text names NaN and infinity as `NaN` and `inf`, so a bad value can be told
// from a missing one. Members not set here show the defaults of the struct, among them 1.0 for
// `alpha_factor`.
TEST(StationCalibrationJson, DiagnosticText) {
  StationCalibration c;
  c.tilt_max_x = 1;
  c.tilt_max_y = 0.5;
  c.scale_factor = 1e-7;
  c.bias = std::nan("");
  c.temp_coeff = std::numeric_limits<double>::infinity();
  c.temp_sensor = 2;
  c.drift_start_ts = 1700000000.25;
  EXPECT_EQ(c.debug_string(),
            "StationCalibration { tilt_max_x: 1.0, tilt_max_y: 0.5, scale_factor: 1e-7, alpha_factor: 1.0, "
            "bias: NaN, temp_coeff: inf, temp_sensor: 2, drift_start_ts: 1700000000.25, drift_coeff: 0.0, "
            "pressure_coeff: 0.0 }");
}

// Every member is optional, so `{}` gives the default record and a two-value array leaves the
// remaining four flags false. Too many values are still refused: the record has six members, and a
// seventh value counts as trailing text.
TEST(RetroactiveCalibrationsJson, ReadWriteAndDiagnosticText) {
  const auto empty = RetroactiveCalibrations::from_json("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, RetroactiveCalibrations{});
  const auto one = RetroactiveCalibrations::from_json(R"({"apply_tilt":true,"unknown":[{"a":null}]})");
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->apply_tilt);
  EXPECT_EQ(one->debug_string(),
            "RetroactiveCalibrations { apply_tilt: true, apply_bias: false, apply_sf: false, apply_drift: false, "
            "apply_temp: false, apply_pressure: false }");
  const auto arr = RetroactiveCalibrations::from_json("[false,true]");
  ASSERT_TRUE(arr);
  EXPECT_TRUE(arr->apply_bias);
  expect_refusals<RetroactiveCalibrations>({
      {"twice", R"({"apply_tilt":true,"apply_tilt":true})", "duplicate field `apply_tilt`"},
      {"seven values", "[true,true,true,true,true,true,true]", "trailing characters"},
      {"number", R"({"apply_sf":1})", "invalid type: integer `1`, expected a boolean"},
  });
}

// The written bytes of full and sparse records: these texts are stored in the project
// databases, so member order, number forms and defaults may not move.
TEST(RecordJson, WrittenBytesOfFullAndSparseRecords) {
  // The values are given by position, so this line also depends on the declaration order of the
  // struct.
  const ProjectSettings full{"Süd \"rim\"", 30, "prenumbered", "a,b\nc", 12, 3, true, true, -33.918861, 18.4233, 1e-3};
  // All ten values differ, so two members swapped in the writer or the reader cannot cancel out
  // unnoticed.
  StationCalibration cal{0.5, -0.25, 1e-7, 0.98, 4, 5.5, 2, 1700000000.25, -1e-9, 0.003};
  RetroactiveCalibrations retro{true, false, true, false, true, true};
  const std::pair<std::string, std::string> cases[] = {
      {full.to_json(),
       R"({"name":"Süd \"rim\"","read_time":30,"project_type":"prenumbered","csv_data":"a,b\nc",)"
       R"("numberofstations":12,"numberofrepeats":3,"auto_move":true,"randomise":true,"latitude":-33.918861,)"
       R"("longitude":18.4233,"elevation":0.001})"},
      {cal.to_json(),
       R"({"tilt_max_x":0.5,"tilt_max_y":-0.25,"scale_factor":1e-7,"alpha_factor":0.98,"bias":4.0,"temp_coeff":5.5,)"
       R"("temp_sensor":2,"drift_start_ts":1700000000.25,"drift_coeff":-1e-9,"pressure_coeff":0.003})"},
      {StationCalibration{}.to_json(),
       R"({"tilt_max_x":0.0,"tilt_max_y":0.0,"scale_factor":0.0,"alpha_factor":1.0,"bias":0.0,"temp_coeff":0.0,)"
       R"("temp_sensor":0,"drift_start_ts":0.0,"drift_coeff":0.0,"pressure_coeff":0.0})"},
      {retro.to_json(),
       R"({"apply_tilt":true,"apply_bias":false,"apply_sf":true,"apply_drift":false,"apply_temp":true,)"
       R"("apply_pressure":true})"},
      {RetroactiveCalibrations{}.to_json(),
       R"({"apply_tilt":false,"apply_bias":false,"apply_sf":false,"apply_drift":false,"apply_temp":false,)"
       R"("apply_pressure":false})"},
  };
  for (const auto& [written, want] : cases) EXPECT_EQ(written, want);
  // Records are compared exactly, without a tolerance, so numbers such as -33.918861 and 1e-7 must
  // come back as the same 64-bit values.
  EXPECT_EQ(ProjectSettings::from_json(full.to_json()), full);
  EXPECT_EQ(StationCalibration::from_json(cal.to_json()), cal);
  EXPECT_EQ(RetroactiveCalibrations::from_json(retro.to_json()), retro);
  // Every member in the array form too.
  EXPECT_EQ(StationCalibration::from_json("[0.5,-0.25,1e-7,0.98,4,5.5,2,1700000000.25,-1e-9,0.003]"), cal);
  EXPECT_EQ(RetroactiveCalibrations::from_json("[true,false,true,false,true,true]"), retro);

  // Holds the seven required members only. The rows add `alpha_factor` or `pressure_coeff`, which
  // have defaults, to show that a default does not excuse a wrong type or a second occurrence.
  const std::string cal_base = R"("tilt_max_x":1,"tilt_max_y":2,"scale_factor":3,"bias":4,"temp_coeff":5,)"
                               R"("drift_start_ts":6,"drift_coeff":7)";
  expect_refusals<StationCalibration>({
      {"repeated default member", "{" + cal_base + R"(,"pressure_coeff":1,"pressure_coeff":1})",
       "duplicate field `pressure_coeff`"},
      {"text", "{" + cal_base + R"(,"alpha_factor":"1"})", "invalid type: string \"1\", expected f64"},
      {"missing required member",
       R"({"tilt_max_y":2,"scale_factor":3,"bias":4,"temp_coeff":5,"drift_start_ts":6,)"
       R"("drift_coeff":7})",
       "missing field `tilt_max_x`"},
  });
  // `null` is not the same as absent: leaving `apply_pressure` out gives false, but an explicit
  // `null` is a type error.
  expect_refusals<RetroactiveCalibrations>({
      {"null", R"({"apply_pressure":null})", "invalid type: null, expected a boolean"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct RetroactiveCalibrations"},
  });
  // The last row has ten values, and only `elevation` at position 10 is missing. It has no
  // default, so the reported length is 10, against 8 for an array that stops after the project
  // type.
  expect_refusals<ProjectSettings>({
      {"missing name", R"({"read_time":5,"project_type":"a","latitude":1,"longitude":2,"elevation":3})",
       "missing field `name`"},
      {"repeated default member",
       R"({"name":"p","read_time":5,"project_type":"a","latitude":1,"longitude":2,"elevation":3,)"
       R"("numberofstations":2,"numberofstations":2})",
       "duplicate field `numberofstations`"},
      {"text count",
       R"({"name":"p","read_time":5,"project_type":"a","latitude":1,"longitude":2,"elevation":3,)"
       R"("numberofrepeats":"2"})",
       "invalid type: string \"2\", expected u32"},
      {"short array with defaults cut", R"(["p",30,"adhoc","",2,3,true,false,1.5,2])",
       "invalid length 10, expected struct ProjectSettings with 11 elements"},
  });
}

TEST(WrittenRecords, QaStatusConnectedStorageAndFrontendParameter) {
  // A fresh status has no measured value, which is written as `null` and not left out, so the set
  // of members stays the same.
  EXPECT_EQ(to_json_text(QAStatus::make("C")),
            R"({"status":"Unknown","error":0.0,"value":null,"threshold_high":0.0,"threshold_low":0.0,"unit":"C"})");
  QAStatus q = QAStatus::make("g");
  q.value = 0.02f;
  // The text must be `0.02`, which takes 32-bit digits; the same value widened to double would
  // print a long tail.
  EXPECT_NE(to_json_text(q).find(R"("value":0.02,)"), std::string::npos);
  EXPECT_EQ(to_json_text(ConnectedStorage{"usb1"}), R"({"name":"usb1"})");
  FrontendParameter p{nlohmann::json(1.5), "ui/QA_PARAMS/x", "QA limits", "Limit", "C", "f|0|10|"};
  EXPECT_EQ(
      to_json_text(p),
      R"({"value":1.5,"path":"ui/QA_PARAMS/x","category":"QA limits","description":"Limit","unit":"C","param_type":"f|0|10|"})");
  // The JSON and the diagnostic text are checked on the same record, so both have to keep the same
  // member order and number forms.
  StationPosition pos{1, 2, 3, 0.5, 0.25};
  EXPECT_EQ(to_json_text(pos), R"({"lat_deg":1.0,"lon_deg":2.0,"elevation_m":3.0,"h_acc_m":0.5,"v_acc_m":0.25})");
  EXPECT_EQ(pos.debug_string(),
            "StationPosition { lat_deg: 1.0, lon_deg: 2.0, elevation_m: 3.0, h_acc_m: 0.5, v_acc_m: 0.25 }");
}

// ---------------------------------------------------------------------------------------
// The form reader

using Fields = std::vector<std::pair<std::string, std::string>>;

// Exactly the six required fields. The list is a vector of pairs and not a map, so tests can
// repeat a field and control which occurrence comes first.
Fields base_form() {
  return {{"name", "P1"},        {"read_time", "30"}, {"project_type", "adhoc"},
          {"latitude", "-33.5"}, {"longitude", "18"}, {"elevation", "12.5e1"}};
}

TEST(ProjectSettingsForm, MinimalFormTakesTheDefaults) {
  const auto s = ProjectSettingsForm::read(base_form());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "P1");
  EXPECT_EQ(s->read_time, 30u);
  EXPECT_EQ(s->csv_data, "");
  EXPECT_EQ(s->numberofstations, 1u);
  EXPECT_EQ(s->numberofrepeats, 1u);
  EXPECT_FALSE(s->auto_move);
  EXPECT_EQ(s->latitude, -33.5);
  // The form sends `12.5e1`, so exponents are understood in form numbers: 12.5 times 10 is 125.
  EXPECT_EQ(s->elevation, 125.0);
}

TEST(ProjectSettingsForm, FieldValues) {
  struct Case {
    const char* field;
    const char* value;
    bool ok;
  };
  // An empty text is accepted for the flag but refused for counts and coordinates. Numbers may
  // have a leading plus or a bare point at either end. `1e400` is beyond the range of a double and
  // is refused along with the spelled-out infinities.
  const Case cases[] = {
      {"auto_move", "", true},
      {"auto_move", "OFF", true},
      {"auto_move", "Yes", true},
      {"auto_move", "maybe", false},
      {"read_time", "+7", true},
      {"read_time", "7.5", false},
      {"read_time", "-1", false},
      {"read_time", "4294967296", false},
      {"numberofrepeats", "", false},
      {"latitude", "", false},
      {"latitude", "1e3", true},
      {"latitude", ".5", true},
      {"latitude", "1.", true},
      {"latitude", "abc", false},
      // Understood but refused: not finite.
      {"latitude", "nan", false},
      {"longitude", "-Infinity", false},
      {"elevation", "inf", false},
      {"elevation", "1e400", false},
  };
  for (const auto& c : cases) {
    // The value under test goes in front, because the valid one from the base form follows for
    // fields such as `read_time` and would otherwise be the one that counts.
    Fields f{{c.field, c.value}};
    for (auto& kv : base_form()) f.push_back(kv);  // the first occurrence counts
    const auto r = ProjectSettingsForm::read(f);
    EXPECT_EQ(r.has_value(), c.ok) << c.field << "=" << c.value;
    if (!c.ok && !r) {
      // Exactly one error shows that the remaining fields were read without trouble and that the
      // refusal belongs to the field under test.
      ASSERT_EQ(r.error().size(), 1u);
      EXPECT_EQ(r.error()[0].field, c.field);
    }
  }
  // The table only checks whether a value is accepted, so its meaning is checked here. `OFF` gives
  // false, while a flag sent with empty text gives true, although a flag that is not sent at all
  // is false.
  Fields f = base_form();
  f.push_back({"auto_move", "OFF"});
  EXPECT_FALSE(ProjectSettingsForm::read(f)->auto_move);
  f = base_form();
  f.push_back({"auto_move", ""});
  EXPECT_TRUE(ProjectSettingsForm::read(f)->auto_move);
}

// For a repeated field the first value wins, and fields the record does not know are ignored, not
// refused.
TEST(ProjectSettingsForm, RepeatsUnknownFieldsAndMissingOnes) {
  Fields f = base_form();
  f.push_back({"name", "second"});
  f.push_back({"_method", "PUT"});
  f.push_back({"colour", "red"});
  f.push_back({"csv_data[0]", "x"});  // the key before "[" counts
  const auto s = ProjectSettingsForm::read(f);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "P1");
  EXPECT_EQ(s->csv_data, "x");

  // A failed first value is not rescued by a later one.
  Fields g{{"read_time", "x"}};
  for (auto& kv : base_form()) g.push_back(kv);
  EXPECT_FALSE(ProjectSettingsForm::read(g));

  // Missing fields are gathered in one pass, in declaration order, so a user can be shown all of
  // them together. Fields with defaults, such as the counts, do not appear in the list.
  const auto missing = ProjectSettingsForm::read({{"read_time", "1"}});
  ASSERT_FALSE(missing);
  std::vector<std::string> names;
  for (const auto& e : missing.error()) names.push_back(e.field);
  EXPECT_EQ(names, (std::vector<std::string>{"name", "project_type", "latitude", "longitude", "elevation"}));
}

TEST(DebugText, QuotedTexts) {
  EXPECT_EQ(debug_text::quoted("A1"), "\"A1\"");
  // The literal reaches the function as a C string and so ends at the zero byte: neither that byte
  // nor the `z` after it is in the expected text. A single quote needs no escape.
  EXPECT_EQ(debug_text::quoted("a\"b\\c'd\te\r\n\x00z"), "\"a\\\"b\\\\c'd\\te\\r\\n\"");
  // With the length given, the zero byte is part of the text and is written as `\0`.
  EXPECT_EQ(debug_text::quoted(std::string("x\0y", 3)), "\"x\\0y\"");
  // Controls and the invisible U+200B are written as code points without leading zeros, while the
  // printable accented letter stays as it is. 0x7f is escaped here, though the JSON writer lets it
  // through.
  EXPECT_EQ(debug_text::quoted("\x01\x7f\xC2\x85\xE2\x80\x8B\xC3\xA9"), "\"\\u{1}\\u{7f}\\u{85}\\u{200b}\xC3\xA9\"");
  EXPECT_EQ(debug_text::f32(-2.0f), "-2.0");
  // Large and small values switch to exponent form: 1e16 already has one, 0.0001 is still written
  // out, and ten times smaller becomes `1e-5`.
  EXPECT_EQ(debug_text::f32(1e16f), "1e16");
  EXPECT_EQ(debug_text::f32(0.0001f), "0.0001");
  EXPECT_EQ(debug_text::f32(0.00001f), "1e-5");
  EXPECT_EQ(debug_text::f64(1234.5), "1234.5");
}

TEST(DebugText, LossyUtf8) {
  // Starts as true, so the check for false below holds only if the function really writes the
  // flag.
  bool changed = true;
  EXPECT_EQ(debug_text::lossy_utf8("board-\xC3\xA9", &changed), "board-\xC3\xA9");
  EXPECT_FALSE(changed);
  // A stray byte, a truncated sequence, an overlong form and a surrogate.
  EXPECT_EQ(debug_text::lossy_utf8("a\xFF"
                                   "b\xE2\x82",
                                   &changed),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_TRUE(changed);
  // C0 AF would decode to 0x2F, a slash, which has to be written in one byte. ED A0 80 would be
  // U+D800, the first surrogate, which UTF-8 does not allow. The four-byte sequence after them is
  // U+1F600 and valid.
  EXPECT_FALSE(debug_text::valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(debug_text::valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(debug_text::valid_utf8("\xF0\x9F\x98\x80"));
}

// Console lines printed by several threads at once each arrive whole, with their end.
TEST(DebugText, PrintedLinesNeverMix) {
  constexpr int kThreads = 8, kLines = 500;
  ::testing::internal::CaptureStdout();
  {
    // Lives in an inner scope because the destructor of each jthread joins it: by the closing
    // brace all threads have finished printing, and only then is the capture read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        // Each thread has its own letter and length, for example `a` for thread 0 and `ccc` for
        // thread 2. A cut or mixed line therefore nearly always becomes an additional key in the
        // map.
        const std::string line =
            "Accepts gzip: " + std::string(static_cast<std::size_t>(t + 1), 'a' + static_cast<char>(t));
        for (int i = 0; i < kLines; ++i) debug_text::print_line(line);
      });
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::map<std::string, int> seen;
  std::size_t from = 0;
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
    ++seen[out.substr(from, nl - from)];
  // After the loop `from` stands just behind the last line break, so any text left over would be a
  // line without its end.
  EXPECT_EQ(from, out.size()) << "the output ends inside a line";
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads)) << "lines were cut or mixed";
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ((seen["Accepts gzip: " + std::string(static_cast<std::size_t>(t + 1), 'a' + static_cast<char>(t))]),
              kLines);
}

// Lines queued by several threads at once each arrive whole, once, and in the order each
// thread queued them.
TEST(DebugText, QueuedLinesArriveWholeInTheirOrder) {
  constexpr int kThreads = 4, kLines = 3000;  // more than wait at once: senders wait for room
  debug_text::flush_queued_lines();           // nothing of an earlier test in the capture
  ::testing::internal::CaptureStdout();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) debug_text::queue_line(fmt::format("queued {} {}", t, i));
      });
  }
  // Joining the threads only shows that their lines were queued. Without this flush the capture
  // could end before the last of them are written.
  debug_text::flush_queued_lines();
  const std::string out = ::testing::internal::GetCapturedStdout();
  std::vector<int> next(kThreads, 0);
  std::size_t from = 0;
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(out.substr(from, nl - from).c_str(), "queued %d %d", &t, &i), 2) << out.substr(from, nl - from);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);
  }
  EXPECT_EQ(from, out.size()) << "the output ends inside a line";
  // Lines lost at the very end leave no gap to notice in the loop, so the totals are checked too.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<std::size_t>(t)], kLines);
}

// Lines queued for standard output are written before the process ends (the program ends
// with exit_now), not lost with the writer thread.
TEST(DebugTextDeathTest, EndingTheProcessWritesTheQueuedLinesFirst) {
  // This style runs the test program anew for the child instead of only forking. A plain fork
  // keeps just the calling thread, so a writer thread started by an earlier test would be missing
  // in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::dup2(2, 1);  // standard output to the matcher
        for (int i = 0; i < 100; ++i) debug_text::queue_line(fmt::format("queued line {}", i));
        startup::exit_now(0);
      },
      ::testing::ExitedWithCode(0), "queued line 0\n(.|\n)*queued line 99\n");
}

}  // namespace
}  // namespace panelhost
