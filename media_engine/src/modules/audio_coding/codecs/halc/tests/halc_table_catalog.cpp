/*
 * Collects the CDF tables into one flat list, so a test can loop over them without knowing how
 * each is stored. Single tables are listed literally, while families indexed by row, stage or
 * pulse count are added by loops that build a name from the index. The entries point into the
 * codec's own tables and copy only the name, so a changed table is seen without touching this
 * list, but a changed symbol count given here as a literal must be updated by hand.
 */
#include "halc_table_catalog.h"

#include "modules/audio_coding/codecs/halc/interface/halc_tables.h"

namespace halc_test {

std::vector<CdfEntry> AllCdfs() {
  std::vector<CdfEntry> all = {
      {"SamplingRates", HALC_SamplingRates_CDF, 4, HALC_SamplingRates_offset},
      {"type_offset", HALC_type_offset_CDF, 4, HALC_type_offset_CDF_offset},
      {"delta_gain", HALC_delta_gain_CDF, 45, HALC_delta_gain_CDF_offset},
      {"NLSF_interpolation_factor", HALC_NLSF_interpolation_factor_CDF, 5,
       HALC_NLSF_interpolation_factor_offset},
      {"pitch_lag_NB", HALC_pitch_lag_NB_CDF, 129, HALC_pitch_lag_NB_CDF_offset},
      {"pitch_lag_MB", HALC_pitch_lag_MB_CDF, 193, HALC_pitch_lag_MB_CDF_offset},
      {"pitch_lag_WB", HALC_pitch_lag_WB_CDF, 257, HALC_pitch_lag_WB_CDF_offset},
      {"pitch_lag_SWB", HALC_pitch_lag_SWB_CDF, 385, HALC_pitch_lag_SWB_CDF_offset},
      {"pitch_contour_NB", HALC_pitch_contour_NB_CDF, 11, HALC_pitch_contour_NB_CDF_offset},
      {"pitch_contour", HALC_pitch_contour_CDF, 34, HALC_pitch_contour_CDF_offset},
      {"LTP_per_index", HALC_LTP_per_index_CDF, 3, HALC_LTP_per_index_CDF_offset},
      {"LTPscale", HALC_LTPscale_CDF, 3, HALC_LTPscale_offset},
      {"Seed", HALC_Seed_CDF, 4, HALC_Seed_offset},
      {"vadflag", HALC_vadflag_CDF, 2, HALC_vadflag_offset},
      {"FrameTermination", HALC_FrameTermination_CDF, 4, HALC_FrameTermination_offset},
      {"lsb", HALC_lsb_CDF, 2, 1},
  };
  // The four conditional rows share the start index of the unconditional type_offset table.
  for (int r = 0; r < 4; r++)
    all.push_back({"type_offset_joint[" + std::to_string(r) + "]", HALC_type_offset_joint_CDF[r], 4,
                   HALC_type_offset_CDF_offset});
  for (int t = 0; t < 2; t++) {
    all.push_back({"gain[" + std::to_string(t) + "]", HALC_gain_CDF[t], 64, HALC_gain_CDF_offset});
    all.push_back({"rate_levels[" + std::to_string(t) + "]", HALC_rate_levels_CDF[t], 9,
                   HALC_rate_levels_CDF_offset});
  }
  // These codebooks differ in size, so symbol count and start index are looked up per codebook.
  for (int c = 0; c < 3; c++)
    all.push_back({"LTP_gain_" + std::to_string(c), HALC_LTP_gain_CDF_ptrs[c], HALC_LTP_vq_sizes[c],
                   HALC_LTP_gain_CDF_offsets[c]});
  for (int r = 0; r < 10; r++)
    all.push_back({"pulses_per_block[" + std::to_string(r) + "]", HALC_pulses_per_block_CDF[r], 20,
                   HALC_pulses_per_block_CDF_offset});
  const uint16_t* shells[4] = {HALC_shell_code_table0, HALC_shell_code_table1,
                               HALC_shell_code_table2, HALC_shell_code_table3};
  // Rows for different pulse counts lie in one array, and the offset table finds the start of
  // each. Splitting p pulses in two has p + 1 outcomes, with the search starting at the even
  // split: p = 18 gives 19 symbols and start 9. Zero pulses leave nothing to split, so p begins at
  // 1.
  for (int t = 0; t < 4; t++)
    for (int p = 1; p <= 18; p++)
      all.push_back({"shell" + std::to_string(t) + "[p=" + std::to_string(p) + "]",
                     shells[t] + HALC_shell_code_table_offsets[p], p + 1, p / 2});
  const struct {
    const char* name;
    const HALC_NLSF_CB_struct* cb;
  } nlsf[4] = {{"NLSF_CB0_10", &HALC_NLSF_CB0_10},
               {"NLSF_CB1_10", &HALC_NLSF_CB1_10},
               {"NLSF_CB0_16", &HALC_NLSF_CB0_16},
               {"NLSF_CB1_16", &HALC_NLSF_CB1_16}};
  // A codebook stage has its own CDF, with one symbol per vector in that stage.
  for (const auto& n : nlsf)
    for (int s = 0; s < n.cb->n_stages; s++)
      all.push_back({std::string(n.name) + " stage " + std::to_string(s), n.cb->start_ptr[s],
                     n.cb->stages[s].n_vectors, n.cb->middle_idx[s]});
  // Signs: one three-entry CDF per index; the tests build it from the probability.
  return all;
}

}  // namespace halc_test
