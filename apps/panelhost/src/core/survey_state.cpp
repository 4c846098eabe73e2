#include "panelhost/core/survey_state.hpp"

namespace panelhost {

PersistentSurveyState PersistentSurveyState::make() { return PersistentSurveyState{}; }

}  // namespace panelhost
