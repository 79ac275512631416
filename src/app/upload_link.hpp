// The upload processor of the program: the pipeline's record over the application's state,
// with the neighbour areas' services it reaches through functions (they build on the pipeline).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/application.hpp"
#include "upload/processor.hpp"

namespace quilta::authorization { class Session; }

namespace quilta::app {

// `complete_placeholder` tells the placeholder layer a placeholder is in sync (empty until local
// change detection is in this build); `session` serves the token refresh.
upload::UploadProcessor make_app_upload_processor(const Application& app, std::weak_ptr<authorization::Session> session,
                                                  std::function<void(std::string, upload::CompletionKind)> complete_placeholder = {});

}  // namespace quilta::app
