#ifndef MAROVEX_SCORING_H
#define MAROVEX_SCORING_H

// Internal (not installed): the window test and the score of a particle, in
// one place and inline, so that a pass scores each record without a call;
// compare and evaluate_event are these functions.

namespace marovex_scoring {

// 1 when low <= value <= high, else 0 (a not-a-number anywhere gives 0).
inline float in_window(float value, float low, float high) {
  return (value >= low && value <= high) ? 1.0f : 0.0f;
}

inline bool known_plot_mode(int plot_mode) { return plot_mode >= 0 && plot_mode <= 3; }

// The score in a known plot mode (0 number, 1 weighted number in double
// precision rounded to float, 2 energy, 3 weighted energy); 0 outside a window.
inline float score_in_mode(int plot_mode, float weight, float energy, float wmin, float wmax,
                           float emin, float emax) {
  float in_windows = in_window(weight, wmin, wmax) * in_window(energy, emin, emax);
  switch (plot_mode) {
    case 0:
      return in_windows;
    case 1:
      return static_cast<float>(static_cast<double>(weight) * in_windows);
    case 2:
      return energy * in_windows;
    default:
      return energy * weight * in_windows;
  }
}

// `Instances::of<PlotMode>` for a plot mode known only at run time (null for
// an unknown one), so that each mode's loop is compiled with its own score.
template <typename Function, typename Instances>
Function instance_for_mode(int plot_mode) {
  switch (plot_mode) {
    case 0:
      return Instances::template of<0>;
    case 1:
      return Instances::template of<1>;
    case 2:
      return Instances::template of<2>;
    case 3:
      return Instances::template of<3>;
    default:
      return nullptr;
  }
}

}  // namespace marovex_scoring

#endif
