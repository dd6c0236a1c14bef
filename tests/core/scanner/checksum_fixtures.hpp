// Generated once with python-stdnum 1.18 (seed 20261221); an independent
// implementation of each checksum. Regenerating is not needed to run tests.
#pragma once
#include <string_view>
#include <vector>
namespace tarnwell::scanner::fixtures {
inline const std::vector<std::string_view> k_verhoeff_valid = {
    "378133203484",     "328606842128", "4968283930904211", "729421177450",
    "6294668979226686", "216419818971", "822041307341",     "6182098214999121",
};
inline const std::vector<std::string_view> k_verhoeff_invalid = {
    "378133203488", "328606842129", "4968283930904213", "729421177457", "6294668979226683", "216419818973",
};
inline const std::vector<std::string_view> k_luhn_valid = {
    "3915302934332",    "66850383688750",    "560432100110763",    "6466178729318020",
    "4199240565089690", "69274588083612554", "326665972554849450", "4999919721570137372",
};
inline const std::vector<std::string_view> k_luhn_invalid = {
    "3915302934339",    "66850383688754",   "560432100110761",
    "6466178729318027", "4199240565089696", "69274588083612550",
};
inline const std::vector<std::string_view> k_cpf_valid = {
    "69674902066", "57050068101", "25499287929", "02249156492",
    "55163409697", "84765233197", "52530978999", "09337898667",
};
inline const std::vector<std::string_view> k_cpf_invalid = {
    "69674902067", "57050068102", "25499287920", "02249156493", "55163409698", "84765233198",
};
inline const std::vector<std::string_view> k_cnpj_valid = {
    "94840535193087", "15881328995915", "01858318937245", "59235538112279",
    "00318484073690", "64724370589786", "15222031812703", "08624980739054",
};
inline const std::vector<std::string_view> k_cnpj_invalid = {
    "94840535193097", "15881328995925", "01858318937255",
    "59235538112289", "00318484073600", "64724370589796",
};
inline const std::vector<std::string_view> k_iban_valid = {
    "DE85805519042136847814",       "GB04NWBK37813548948310",
    "FR7671939295213226485708512",  "NL71ABNA8097289622",
    "AT082731428542113610",         "IT60X2226383586QIH4N56PGZT7",
    "PL50970630502330183170371604", "MT47MALT14022AIJFYSSMT8MN5AWIBN",
};
inline const std::vector<std::string_view> k_iban_invalid = {
    "DE86805519042136847814", "GB05NWBK37813548948310", "FR7771939295213226485708512",
    "NL72ABNA8097289622",     "AT092731428542113610",   "IT61X2226383586QIH4N56PGZT7",
};
inline const std::vector<std::string_view> k_gstin_valid = {
    "06AKDHX4930ZQZQ", "17VTKGU8422OGZB", "20EINBK7813YCZR", "31AONAZ7777JUZ0",
    "07FULTO4210Z9Z3", "16GJIPY5179S2ZP", "03UYALK4140T7ZS", "37GAXFF5234MLZY",
};
inline const std::vector<std::string_view> k_gstin_invalid = {
    "06AKDHX4930ZQZW", "17VTKGU8422OGZ8", "20EINBK7813YCZL",
    "31AONAZ7777JUZQ", "07FULTO4210Z9Z6", "16GJIPY5179S2ZM",
};
}  // namespace tarnwell::scanner::fixtures
