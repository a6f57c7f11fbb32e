#include "FileFailureMessage.h"

#include <cerrno>

#include "Localizer.h"

namespace vexmor::obpyx {

std::string FileFailureMessage(const std::system_error& error, const std::string& inputPath,
                               const std::string& failed)
{
    if (error.code().category() == std::generic_category()) {
        switch (error.code().value()) {
        case EEXIST:
            return Localize("output_file_exists");
        case EMLINK:
            return Localize("error_file_has_several_names") + " " + inputPath;
        case EILSEQ:
            return Localize("error_integrity");
        default:
            break;
        }
    }
    return failed;
}

}  // namespace vexmor::obpyx
