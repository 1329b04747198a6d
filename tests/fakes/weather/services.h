#pragma once
// Answers shaped like those of the public services the weather code calls, as observed:
// ip-api.com's JSON, the NOAA weather API's points and forecast documents (404 with a
// problem document outside the US, a 301 for a point with more than four decimals), and
// Open-Meteo's daily forecast and archive documents (the archive lags the present by a few
// days, and those days come back null).
#include <string>

#include "fake_web_server.h"

namespace quillaby::testing::weather {

FakeResponse json(unsigned status, std::string body);

// ip-api.com with fields=status,lat,lon,city,regionName.
FakeResponse ipApiSuccess(const std::string& city, const std::string& region, double lat,
                          double lon);
FakeResponse ipApiFailure();  // {"status":"fail","message":"private range"}

// A NOAA first forecast period.
std::string noaaPeriod(double temperature, const std::string& shortForecast,
                       const std::string& humidityJson, const std::string& windJson);

// The NOAA service: /points/LAT,LNG answers with a forecast address on this same server
// (`selfBase`), points south of the equator with 404 as for a place outside the US, points
// with more than four decimals with 301; /gridpoints/.../forecast answers with `period`.
Handler noaaService(std::string selfBase, std::string period);

// The Open-Meteo forecast and archive services in one: /v1/forecast covers past_days days
// before today to today (forecast_days 1), /v1/archive start_date to end_date with days
// less than `archiveLagDays` before today null. Temperatures follow from the date:
// mean = 40 + (day number mod 30), max = mean + 10, min = mean - 10.
Handler openMeteoService(int archiveLagDays = 5);
double meanTempOf(const std::string& day);

}  // namespace quillaby::testing::weather
