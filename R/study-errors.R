# How a study that stops tells its caller about the progress file it leaves
# in the working directory.

# The progress file a study created in the working directory: the one
# "iterno" file that was not there before, NA when there is not exactly one.
new_progress_file <- function(before) {
  progress <- setdiff(list.files(pattern = "^iterno"), before)
  if (length(progress) == 1L) file.path(getwd(), progress) else NA_character_
}

# Ends a study that stopped with an error or an interrupt by an error of
# class "quarvel_study_error" (also "interrupt" for an interrupt) whose
# message and field progress_file name the progress file left behind; the
# original condition is kept as parent.
stop_study <- function(cond, progress_file) {
  interrupted <- inherits(cond, "interrupt")
  reason <- conditionMessage(cond)
  # the optimisers' complaint about a start where the objective is not
  # finite, which data on an extreme scale cause
  fit_failed <- grepl("initial value in 'vmmin'|initial parameters", reason)
  msg <- if (interrupted) "the study was interrupted" else
    if (!fit_failed) sprintf("the study stopped: %s", reason) else
    sprintf(paste("the study stopped: %s (a fit fails like this on data",
                  "of a very large or very small scale; see 'V', 'nu',",
                  "'scale' and 'effects')"), reason)
  if (!is.na(progress_file))
    msg <- sprintf("%s; its progress file is left in place: %s", msg,
                   progress_file)
  stop(structure(class = c("quarvel_study_error",
                           if (interrupted) "interrupt", "error",
                           "condition"),
                 list(message = msg, call = NULL,
                      progress_file = progress_file, parent = cond)))
}
