# Pattern matching arrived with Ruby 2.7: SketchUp 2020 cannot read this.
def kind_of_call(call)
  case call
  in { tool: 'create_wall', args: } then args
  else nil
  end
end
